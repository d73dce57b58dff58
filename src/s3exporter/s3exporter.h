// The S3 inventory job: S3 Select (or GetObject) over each configured object,
// decoding, and the key's target files.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "targets/targets.h"

namespace sdsync::s3 {

// One run; every failure but the fatal one is logged. Fatal only when the
// cloud configuration cannot be loaded.
RunOutcome S3Targets(Config config);

// The object's format, not a check: "csv", "json" or "unsupported", by the
// object name's ending.
std::string CheckIfFileIsInvalid(std::string_view name);

}  // namespace sdsync::s3
