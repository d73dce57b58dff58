// The NetBox inventory job: devices and virtual machines over the REST API,
// selected by model into each key's target files.
#pragma once

#include "config/config.h"
#include "targets/targets.h"

namespace sdsync::netbox {

// One run. Fetches both lists whole, then either writes every target file,
// keeps them all (a page answered with another status than 200), or fails
// with the fatal entry's text (no response, or a body that is no page).
RunOutcome NetboxTargets(Config config);

}  // namespace sdsync::netbox
