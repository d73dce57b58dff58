// Target groups in their JSON form: one group per record and endpoint,
// encoded in the exact layout of a target file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "targets/targets.h"

namespace sdsync::targets {

// 4, 6 or 0 as CheckIPAddressType, without the log entry.
int ClassifyIP(std::string_view ip);

// The whole content of a target file for records and endpoints ("null" when
// no group is built). Logs invalid addresses and unset endpoint labels, once
// per record and endpoint, in that order.
std::string EncodeTargetGroups(const std::vector<Labels>& records, const std::vector<Endpoint>& endpoints);

}  // namespace sdsync::targets
