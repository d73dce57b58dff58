// Standard configuration loading and the S3 client: profile selection,
// region, endpoint settings, and the lazily resolved credential chain.
#include <cstdlib>
#include <memory>

#include "platform/aws/aws.h"
#include "platform/aws/credentials.h"
#include "platform/aws/s3.h"
#include "platform/aws/transport.h"

namespace sdsync::aws {

// Settles each setting from the environment first and the selected profile second, taking an empty
// value as unset. The order matters: the profile is looked up after both shared files are loaded,
// and settings is moved away last.
Result<AwsConfig> LoadConfig(const Environment& env) {
  ChainSettings settings;
  settings.env = env;
  std::string home = env.Get("HOME");
  std::string config_path = env.Get("AWS_CONFIG_FILE");
  std::string creds_path = env.Get("AWS_SHARED_CREDENTIALS_FILE");
  // With neither the variable nor HOME set, the path stays empty and that file is skipped without
  // an error.
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";
  if (creds_path.empty() && !home.empty()) creds_path = home + "/.aws/credentials";
  if (!config_path.empty()) {
    if (Error e = LoadSharedFile(config_path, SharedFileKind::kConfig, &settings.shared)) return {{}, e};
  }
  if (!creds_path.empty()) {
    if (Error e = LoadSharedFile(creds_path, SharedFileKind::kCredentials, &settings.shared)) return {{}, e};
  }
  std::string named = env.Get("AWS_PROFILE");
  if (named.empty()) named = env.Get("AWS_DEFAULT_PROFILE");
  settings.profile = named.empty() ? "default" : named;
  auto p = settings.shared.profiles.find(settings.profile);
  // Only a profile named through the environment must exist. With nothing named, a missing
  // "default" becomes the empty profile below, while AWS_PROFILE=default without such a profile
  // fails.
  if (!named.empty() && p == settings.shared.profiles.end())
    return {{}, Error("failed to get shared config profile, " + named)};
  const Profile empty;
  // Refers into settings.shared, so settings must stay put until the last read through prof.
  const Profile& prof = p == settings.shared.profiles.end() ? empty : p->second;

  AwsConfig cfg;
  cfg.profile = settings.profile;
  cfg.region = env.Get("AWS_REGION");
  if (cfg.region.empty()) cfg.region = env.Get("AWS_DEFAULT_REGION");
  if (cfg.region.empty()) cfg.region = prof.Get("region");
  settings.region = cfg.region;

  std::string ignore = env.Get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (ignore != "true" && ignore != "TRUE" && ignore != "True") {
    cfg.s3_endpoint = env.Get("AWS_ENDPOINT_URL_S3");
    if (cfg.s3_endpoint.empty()) cfg.s3_endpoint = env.Get("AWS_ENDPOINT_URL");
    if (cfg.s3_endpoint.empty()) {
      // The profile's services section goes before its own endpoint_url; a name that matches no
      // section falls through to it.
      if (std::string svc = prof.Get("services"); !svc.empty()) {
        auto sv = settings.shared.services.find(svc);
        if (sv != settings.shared.services.end()) cfg.s3_endpoint = sv->second.Sub("s3", "endpoint_url");
      }
    }
    if (cfg.s3_endpoint.empty()) cfg.s3_endpoint = prof.Get("endpoint_url");
  }
  if (!cfg.s3_endpoint.empty()) {
    // Parsed only to fail here instead of at the first request; the text is kept as given.
    auto u = ParseUrl(cfg.s3_endpoint);
    if (!u.ok()) return {{}, Error("S3 endpoint: " + u.error.message())};
  }
  cfg.s3_path_style = prof.Sub("s3", "addressing_style") == "path";
  std::string attempts = env.Get("AWS_MAX_ATTEMPTS");
  if (attempts.empty()) attempts = prof.Get("max_attempts");
  if (!attempts.empty()) {
    int n = std::atoi(attempts.c_str());
    // The round trip catches what atoi lets pass: "3x" and "03" both give 3, but "3" differs from
    // either. "abc" gives 0 and fails the range.
    if (n < 1 || n > 10 || std::to_string(n) != attempts)
      return {{}, Error("max_attempts must be a number from 1 to 10, not \"" + attempts + "\"")};
    cfg.max_attempts = n;
  }
  cfg.credentials = std::make_shared<CredentialsProvider>(std::move(settings));
  return {std::move(cfg), Error()};
}

Result<AwsConfig> LoadDefaultConfig() { return LoadConfig(Environment::FromProcess()); }

S3Client NewS3Client(const AwsConfig& config, std::string region) {
  // on_response and request_time_limit_ms keep their defaults for the caller to set.
  S3Client client;
  client.config = config;
  client.region = std::move(region);
  return client;
}

}  // namespace sdsync::aws
