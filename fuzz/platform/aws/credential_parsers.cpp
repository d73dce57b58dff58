// Fuzz target for the credential parsers: the same bytes as a container or
// instance-metadata answer, a credential_process output, an SSO portal
// answer, shared config and credentials files, a time and a command line.
// No input may crash them, however deep it nests; credentials they accept
// hold both keys and no line break.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/aws/credentials_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sdsync::aws;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& got : {CredentialsFromJson(text, "f"), CredentialsFromProcessOutput(text, "f"),
                          SsoRoleCredentials(text, "f")}) {
    if (!got.ok()) continue;
    const SigningKeys& k = got.value.keys;
    if (k.access_key_id.empty() || k.secret_access_key.empty()) std::abort();
    if ((k.access_key_id + k.secret_access_key + k.session_token).find_first_of("\r\n") != std::string::npos)
      std::abort();
  }
  for (SharedFileKind kind : {SharedFileKind::kConfig, SharedFileKind::kCredentials}) {
    SharedConfig shared;
    (void)ParseSharedFile(text, "f", kind, &shared);
  }
  (void)ParseIsoTime(text);
  (void)SplitCommandLine(text);
  return 0;
}
