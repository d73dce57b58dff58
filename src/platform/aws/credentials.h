// The credential chain: environment, shared-file profiles (static keys,
// assume-role, web identity), web identity from the environment, container
// credentials and EC2 instance metadata (IMDSv2). Resolved at first use,
// cached, and refreshed five minutes before temporary credentials expire.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/aws/shared_config.h"
#include "platform/aws/sigv4.h"
#include "platform/status/status.h"

namespace sdsync::aws {

struct Credentials {
  SigningKeys keys;
  bool expires = false;
  std::chrono::system_clock::time_point expiration{};
  std::string source;  // "environment", "profile x", "web identity", ...
};

// The environment variables the loading reads, captured once.
struct Environment {
  std::map<std::string, std::string> vars;
  std::string Get(const std::string& name) const;
  static Environment FromProcess();
};

struct ChainSettings {
  Environment env;
  SharedConfig shared;
  std::string profile;  // the selected profile's name
  std::string region;   // for STS
};

inline constexpr std::chrono::minutes kRefreshAhead{5};

class CredentialsProvider {
 public:
  explicit CredentialsProvider(ChainSettings settings) : settings_(std::move(settings)) {}
  // Cached credentials, resolved again when absent or within kRefreshAhead
  // of their expiry. Thread-safe.
  Result<Credentials> Get();

 private:
  ChainSettings settings_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// One pass over the chain, no cache.
Result<Credentials> ResolveChain(const ChainSettings& settings);

// The STS endpoint for region: AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, the
// profile's settings, else https://sts.<region>.amazonaws.com.
std::string StsEndpoint(const ChainSettings& settings);

// The container credentials URL and whether it may be used.
Result<std::string> ContainerCredentialsUrl(const Environment& env);

// "2026-12-16T01:02:03Z" (fractions allowed) to a time point.
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);

}  // namespace sdsync::aws
