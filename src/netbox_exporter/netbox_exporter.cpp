// Placeholder until the NetBox job lands: lets the binary link while the
// layers under it are built. Replaced by the real job.
#include "netbox_exporter/netbox_exporter.h"

namespace sdsync {
void NetboxTargets(Config) {}
}  // namespace sdsync
