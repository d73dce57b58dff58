// The shared config and credentials files (INI form with "[profile x]"
// sections in config, "[x]" in credentials, and indented sub-sections such
// as "s3 =" followed by "  addressing_style = path").
// Internal to src/platform/aws (and its tests): the S3 job and the rest of
// the service use aws.h.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace sdsync::aws {

struct Profile {
  std::map<std::string, std::string> values;  // keys in lower case
  std::map<std::string, std::map<std::string, std::string>> sub;  // "s3" -> {"addressing_style": "path"}
  std::string Get(const std::string& key) const;
  std::string Sub(const std::string& section, const std::string& key) const;
};

struct SharedConfig {
  std::map<std::string, Profile> profiles;  // by profile name
  std::map<std::string, Profile> services;  // "[services x]" sections of config
  std::map<std::string, Profile> sso_sessions;  // "[sso-session x]" sections of config
};

// The bound of every file this layer reads (shared files, tokens, the SSO
// cache), far above any real one.
inline constexpr size_t kMaxFileBytes = 4 << 20;

enum class SharedFileKind { kConfig, kCredentials };

// Values end at a '#' or ';' that follows a blank (an inline comment), as
// the AWS tools read them.
// Adds the file's sections to *into; values of the credentials file win over
// those of the config file for the same profile (read config first). path
// only names the file in errors.
Error ParseSharedFile(std::string_view text, std::string_view path, SharedFileKind kind, SharedConfig* into);

// Reads and parses path; a missing file adds nothing.
Error LoadSharedFile(const std::string& path, SharedFileKind kind, SharedConfig* into);

}  // namespace sdsync::aws
