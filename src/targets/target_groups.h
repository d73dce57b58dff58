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

// What one encoding built and logged.
struct EncodeCounts {
  size_t groups = 0;
  size_t invalid_addresses = 0;  // "Invalid IP Address: " entries
};

// The whole content of a target file for records and endpoints ("null" when
// no group is built). Logs invalid addresses and unset endpoint labels, once
// per record and endpoint, in that order; counts, when given, says how many
// groups and invalid-address entries there were; extra as CreateTargetFile.
std::string EncodeTargetGroups(const std::vector<Labels>& records, const std::vector<Endpoint>& endpoints,
                               EncodeCounts* counts = nullptr, const ExtraLabels* extra = nullptr);
// The same into out, replacing what it held but keeping its memory.
void EncodeTargetGroups(const std::vector<Labels>& records, const std::vector<Endpoint>& endpoints,
                        std::string& out, EncodeCounts* counts = nullptr, const ExtraLabels* extra = nullptr);

}  // namespace sdsync::targets
