// Standard configuration loading and the S3 client: profile selection,
// region, endpoint settings, and the lazily resolved credential chain.
#include <cstdlib>
#include <memory>

#include "platform/aws/aws.h"
#include "platform/aws/credentials_internal.h"
#include "platform/aws/s3_internal.h"
#include "platform/aws/transport_internal.h"

namespace sdsync::aws {

namespace {

// "~/x" names a file under HOME, as the AWS tools read these settings.
std::string ExpandHome(std::string path, const std::string& home) {
  // Just the tilde is replaced, so with HOME "/home/u" the path "~/aws" becomes "/home/u/aws". A
  // form like "~bob/x", or an empty HOME, leaves the path as it is.
  if ((path == "~" || path.starts_with("~/")) && !home.empty()) path.replace(0, 1, home);
  return path;
}

}  // namespace

Result<AwsConfig> LoadConfig(const Environment& env) {
  ChainSettings settings;
  settings.env = env;
  std::string home = env.Get("HOME");
  std::string config_path = ExpandHome(env.Get("AWS_CONFIG_FILE"), home);
  std::string creds_path = ExpandHome(env.Get("AWS_SHARED_CREDENTIALS_FILE"), home);
  // Without HOME and without the variable the path stays empty, and that file is skipped rather
  // than reported.
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";
  if (creds_path.empty() && !home.empty()) creds_path = home + "/.aws/credentials";
  if (!config_path.empty()) {
    if (Error e = LoadSharedFile(config_path, SharedFileKind::kConfig, &settings.shared)) return e;
  }
  // Both files load into the same settings.shared, the config file first.
  if (!creds_path.empty()) {
    if (Error e = LoadSharedFile(creds_path, SharedFileKind::kCredentials, &settings.shared)) return e;
  }
  std::string named = env.Get("AWS_PROFILE");
  if (named.empty()) named = env.Get("AWS_DEFAULT_PROFILE");
  settings.profile = named.empty() ? "default" : named;
  settings.profile_named = !named.empty();
  auto p = settings.shared.profiles.find(settings.profile);
  // A profile that was asked for must exist; the implied "default" may be missing and then reads
  // as an empty profile.
  if (!named.empty() && p == settings.shared.profiles.end())
    return Error(ErrorKind::kConfig, "failed to get shared config profile, " + named);
  // This must live as long as prof, which may refer to it.
  const Profile empty;
  const Profile& prof = p == settings.shared.profiles.end() ? empty : p->second;

  AwsConfig cfg;
  cfg.profile = settings.profile;
  cfg.region = env.Get("AWS_REGION");
  if (cfg.region.empty()) cfg.region = env.Get("AWS_DEFAULT_REGION");
  if (cfg.region.empty()) cfg.region = prof.Get("region");
  settings.region = cfg.region;

  cfg.s3_endpoint = ConfiguredEndpoint(settings, "s3");
  if (!cfg.s3_endpoint.empty()) {
    // Parsed here just to report a bad endpoint at load time; LocateObject parses the text again.
    auto u = ParseUrl(cfg.s3_endpoint);
    if (!u.ok()) return Error(ErrorKind::kConfig, "S3 endpoint: " + u.error.message());
  }
  cfg.s3_path_style = prof.Sub("s3", "addressing_style") == "path";
  std::string attempts = env.Get("AWS_MAX_ATTEMPTS");
  if (attempts.empty()) attempts = prof.Get("max_attempts");
  if (!attempts.empty()) {
    int n = std::atoi(attempts.c_str());
    // atoi stops at the first character that is no digit, so "3x" yields 3; comparing the number's
    // text with the input refuses that, and "03" as well.
    if (n < 1 || n > 10 || std::to_string(n) != attempts)
      return Error(ErrorKind::kConfig, "max_attempts must be a number from 1 to 10, not \"" + attempts + "\"");
    cfg.max_attempts = n;
  }
  // The move comes last because prof and p refer into settings.shared and must not be used after
  // it.
  cfg.credentials = std::make_shared<CredentialsProvider>(std::move(settings));
  return cfg;
}

Result<AwsConfig> LoadDefaultConfig() { return LoadConfig(Environment::FromProcess()); }

// Works on a copy of config, so clients for several regions can be made from one AwsConfig.
S3Client NewS3Client(const AwsConfig& config, std::string region) {
  S3Client client;
  client.config = config;
  client.region = std::move(region);
  // STS calls of the chain fall back to the region the client is built with.
  if (config.credentials) client.config.credentials = config.credentials->ForClientRegion(client.region);
  return client;
}

}  // namespace sdsync::aws
