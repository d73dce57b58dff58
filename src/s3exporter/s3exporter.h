// The S3 inventory job: S3 Select (or GetObject) over each configured object,
// decoding, and the key's target files.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace sdsync {

// One run; every failure is logged. Ends the process only when the cloud
// configuration cannot be loaded.
void S3Targets(Config config);

// "csv", "json" or "unsupported", by the object name's ending.
std::string CheckIfFileIsInvalid(std::string_view name);

}  // namespace sdsync
