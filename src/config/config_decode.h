// Decoding of configuration text already in memory, the part of NewConfig
// after the file is read (also the entry point of the fuzz target).
#pragma once

#include <cstddef>
#include <string_view>

#include "config/config.h"

namespace sdsync {

// Files larger than this are refused before decoding.
inline constexpr size_t kMaxConfigBytes = 4 << 20;

Result<Config> DecodeConfig(std::string_view text, std::vector<UnknownKey>* unknown = nullptr);

}  // namespace sdsync
