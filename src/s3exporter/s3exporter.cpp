// Placeholder until the S3 job lands: lets the binary link while the layers
// under it are built. Replaced by the real job.
#include "s3exporter/s3exporter.h"

namespace sdsync {
void S3Targets(Config) {}
}  // namespace sdsync
