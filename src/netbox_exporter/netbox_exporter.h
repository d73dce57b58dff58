// The NetBox inventory job: devices and virtual machines over the REST API,
// selected by model into each key's target files.
#pragma once

#include "config/config.h"

namespace sdsync {

// One run; every failure is logged; unreachable servers and undecodable
// pages end the process.
void NetboxTargets(Config config);

}  // namespace sdsync
