// The configuration: command line, the YAML file decoded into Config, and
// the environment expansion of the five expandable settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace sdsync {

namespace flags {
class FlagSet;
}

struct AddressAffix {
  std::string V4;
  std::string V6;
};

struct EndpointLabel {
  std::string Name;
  std::string Value;
};

struct Endpoint {
  AddressAffix Prefix;
  AddressAffix Suffix;
  std::vector<EndpointLabel> Labels;
};

struct TargetFile {
  std::string Name;
  std::string Path;
  std::vector<Endpoint> Endpoints;
};

struct S3Key {
  std::string Folder;
  std::string Name;
  std::string FDelimiter;
  std::string RDelimiter;
  std::vector<TargetFile> Targets;
};

struct S3Section {
  std::string Bucket;  // expanded where used
  std::string Region;  // expanded where used
  std::string Cron;
  std::vector<S3Key> Key;
};

struct NetboxKey {
  std::vector<std::string> Models;
  std::vector<TargetFile> Targets;
};

struct NetboxSection {
  std::string Fqdn;  // expanded where used
  std::string Cron;
  bool Ssl = false;
  bool AcceptSelfSigned = false;
  std::string Token;  // expanded where used
  bool Active = false;
  std::string Region;  // expanded where used
  int64_t PageSize = 0;  // "limit" on first requests when positive
  bool Fields = false;   // "fields" and "exclude" on first requests
  std::vector<NetboxKey> Key;
};

// Read-only after start-up; every run works on its own copy.
struct Config {
  S3Section S3;
  NetboxSection Netbox;
};

// Defines -config on flags, parses argv (argv[0] is the program name) and
// checks the path. Bad options and -h end the process as the command line
// rules say; only the path check's error is returned.
Result<std::string> ParseFlags(flags::FlagSet& flags, int argc, char** argv);
Error ValidateConfigPath(const std::string& path);
Result<Config> NewConfig(const std::string& path);

// Expands environment references in a value whose first byte is '$'.
std::string CheckIfEnvVar(std::string_view value);

}  // namespace sdsync
