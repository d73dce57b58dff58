// The credential chain: environment, shared-file profiles (static keys,
// assume-role, web identity, credential_process, SSO), web identity from the
// environment, container credentials and EC2 instance metadata (IMDSv2 with
// the IMDSv1 fallback). Resolved at first use, cached, and refreshed five
// minutes before temporary credentials expire.
// Internal to src/platform/aws (and its tests): the S3 job and the rest of
// the service use aws.h.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/aws/shared_config_internal.h"
#include "platform/aws/sigv4_internal.h"
#include "platform/status/status.h"

namespace sdsync::aws {

// Whole seconds in 64 bits: any year an answer may name fits, where the
// nanoseconds of system_clock::time_point end in 2262.
using TimePoint = std::chrono::sys_seconds;
TimePoint Now();

struct Credentials {
  SigningKeys keys;
  bool expires = false;
  TimePoint expiration{};
  std::string source;  // "environment", "profile x", "web identity", ...
};

// The environment variables the loading reads, captured once; the only
// place this layer reads the process environment.
struct Environment {
  std::map<std::string, std::string> vars;
  std::string Get(const std::string& name) const;
  static Environment FromProcess();
};

struct ChainSettings {
  Environment env;
  SharedConfig shared;
  std::string profile;        // the selected profile's name
  bool profile_named = false;  // AWS_PROFILE (or AWS_DEFAULT_PROFILE) was set
  std::string region;          // AWS_REGION, AWS_DEFAULT_REGION, then the profile's
  std::string client_region;   // the S3 client's region (STS falls back to it)
  const Profile* SelectedProfile() const;
};

inline constexpr std::chrono::minutes kRefreshAhead{5};

class CredentialsProvider {
 public:
  explicit CredentialsProvider(ChainSettings settings) : settings_(std::move(settings)) {}
  // Cached credentials, resolved again when absent or within kRefreshAhead
  // of their expiry. Thread-safe.
  Result<Credentials> Get();
  // A provider with the same settings (and its own cache) for a client built
  // with region, which STS calls fall back to when no other region is set.
  std::shared_ptr<CredentialsProvider> ForClientRegion(const std::string& region) const;

 private:
  ChainSettings settings_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// One pass over the chain, no cache.
Result<Credentials> ResolveChain(const ChainSettings& settings);

// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS, else the profile's
// ignore_configured_endpoint_urls: "true" (any case) ignores the endpoint
// settings below.
bool IgnoreConfiguredEndpoints(const ChainSettings& settings);

// The configured endpoint of a service (service: "s3", "sts", "sso",
// "sso_oidc"): AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL, the profile's
// services section, the profile's endpoint_url; empty when none or ignored.
std::string ConfiguredEndpoint(const ChainSettings& settings, const std::string& service);

struct StsTarget {
  std::string endpoint;        // scheme://host[:port][/path]
  std::string signing_region;
};

// Where an STS call goes: the configured endpoint, else the regional one of
// the first region found (role_region, the environment or profile region,
// the client's, else us-east-1); sts_regional_endpoints = legacy sends the
// legacy regions to the global endpoint, signed for us-east-1.
StsTarget StsEndpoint(const ChainSettings& settings, const std::string& role_region);

// The container credentials URL and whether it may be used.
Result<std::string> ContainerCredentialsUrl(const Environment& env);

// "2026-12-16T01:02:03Z" (fractions and a "+01:00" offset allowed) to a
// time point; a text of another form or a date that does not exist
// ("2026-02-30", hour 24) is nullopt.
std::optional<TimePoint> ParseIsoTime(std::string_view text);

// An error naming source when a value that will travel in a header holds a
// line break (CR or LF); what names the value ("session token", ...).
Error RefuseLineBreak(const std::string& value, const std::string& source, const std::string& what);

// The one way every source builds its credentials: each key travels in a
// header, so one with a line break is refused here.
Result<Credentials> NewCredentials(std::string source, SigningKeys keys,
                                   std::optional<TimePoint> expiration = std::nullopt);

// How deep a credential answer or cache file may nest: theirs is two or
// three levels, and RapidJSON's recursive parse (or writer) overflows the
// stack on a deep one.
inline constexpr int kMaxJsonDepth = 64;

// Parses text into *doc, a syntax error left in doc->HasParseError(), after
// a first pass that refuses JSON nested deeper than kMaxJsonDepth ("JSON
// nested deeper than 64 levels", kDecode) before a value is built. Both
// passes are iterative.
Error ParseBoundedJson(std::string_view text, rapidjson::Document* doc);

// Helpers of the credential sources (credentials.cpp).
std::string TrimRight(std::string s);  // trailing blanks and line ends
bool IsTrue(const std::string& value);  // "true" in any case
// A token file read whole: "<what>: open <path>: <why>", ...
Result<std::string> ReadTokenFile(const std::string& path, const std::string& what);
// The credentials of a JSON answer of the container and instance-metadata
// endpoints.
Result<Credentials> CredentialsFromJson(const std::string& body, const std::string& source);

// STS (sts.cpp): one query call, signed unless keys is null
// (AssumeRoleWithWebIdentity); secrets are scrubbed from its errors.
Result<Credentials> CallSts(const ChainSettings& settings, const std::string& action,
                            std::vector<std::pair<std::string, std::string>> params, const SigningKeys* keys,
                            const std::string& source, std::vector<std::string> secrets,
                            const std::string& role_region);
Result<Credentials> WebIdentityCredentials(const ChainSettings& settings, const std::string& token_file,
                                           const std::string& role_arn, std::string session_name,
                                           const std::string& source, const std::string& role_region);
// "sdsync-<nanoseconds>", the role session name when none is set.
std::string GeneratedSessionName();

// The container endpoint (container.cpp).
Result<Credentials> ContainerCredentials(const ChainSettings& settings);

// EC2 instance metadata, IMDSv2 with the IMDSv1 fallback (imds.cpp).
Result<Credentials> InstanceMetadataCredentials(const ChainSettings& settings);

// credential_process: the command split into words as the AWS CLI does
// (blanks separate, double quotes group, no shell expansion).
std::vector<std::string> SplitCommandLine(const std::string& command);
inline constexpr std::chrono::seconds kProcessTimeLimit{30};
// Runs the command and reads its Version 1 JSON answer; its output never
// appears in an error text. The limit covers the whole call: at the limit
// the command and its process group are killed, and an answer already
// whole is used. The call ends once the command has ended and the pipe is
// read empty, even when a process it started keeps the pipe open.
Result<Credentials> ProcessCredentials(const std::string& command, const std::string& source,
                                       std::chrono::milliseconds limit = kProcessTimeLimit);
// The credentials of a command's whole output.
Result<Credentials> CredentialsFromProcessOutput(const std::string& out, const std::string& source);

// IAM Identity Center (SSO) role credentials of a profile, with the token
// cached by "aws sso login" (refreshed with its refresh token when needed).
Result<Credentials> SsoCredentials(const ChainSettings& settings, const std::string& profile_name,
                                   const Profile& profile);

// The role credentials of a GetRoleCredentials answer.
Result<Credentials> SsoRoleCredentials(const std::string& body, const std::string& source);

// ~/.aws/sso/cache/<sha1 of key>.json under HOME.
std::string SsoCachePath(const Environment& env, const std::string& key);

}  // namespace sdsync::aws
