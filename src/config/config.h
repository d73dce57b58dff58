// The configuration: the YAML file decoded into Config, and the environment
// expansion of the five expandable settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace sdsync {

struct AddressAffix {
  std::string V4;
  std::string V6;

  bool operator==(const AddressAffix&) const = default;
};

struct EndpointLabel {
  std::string Name;
  std::string Value;

  bool operator==(const EndpointLabel&) const = default;
};

struct Endpoint {
  AddressAffix Prefix;
  AddressAffix Suffix;
  std::vector<EndpointLabel> Labels;

  bool operator==(const Endpoint&) const = default;
};

struct TargetFile {
  std::string Name;
  std::string Path;
  std::vector<Endpoint> Endpoints;

  bool operator==(const TargetFile&) const = default;
};

struct S3Key {
  std::string Folder;
  std::string Name;
  std::string FDelimiter;
  std::string RDelimiter;
  std::vector<TargetFile> Targets;

  bool operator==(const S3Key&) const = default;
};

struct S3Section {
  std::string Bucket;  // expanded where used
  std::string Region;  // expanded where used
  std::string Cron;
  bool Select = true;  // no: objects are read with GetObject and decoded locally
  std::vector<S3Key> Key;

  bool operator==(const S3Section&) const = default;
};

struct NetboxKey {
  std::vector<std::string> Models;
  std::vector<TargetFile> Targets;

  bool operator==(const NetboxKey&) const = default;
};

// One extra query parameter of the first requests; several values repeat it.
struct NetboxFilter {
  std::string Name;
  std::vector<std::string> Values;

  bool operator==(const NetboxFilter&) const = default;
};

// A label taken from each entity: Field is a dotted member path ("site.slug").
struct NetboxLabel {
  std::string Name;
  std::string Field;

  bool operator==(const NetboxLabel&) const = default;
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
  std::vector<NetboxFilter> Filters;  // in file order; sent sorted by name
  std::vector<NetboxLabel> Labels;
  std::string Address;  // the member that gives the target: "" (primary), primary4, primary6, oob
  int64_t Parallel = 1;  // requests in flight per list; 0 and 1: one page at a time
  bool Cursor = false;   // "start=0" on first requests; only with PageSize
  std::vector<NetboxKey> Key;

  bool operator==(const NetboxSection&) const = default;
};

struct MetricsSection {
  std::string Listen;  // "host:port"; empty: no endpoint
  bool HttpSd = false;    // target files served at /sd/<name>
  std::string WebConfig;  // path of the TLS and basic auth file; empty: none

  bool operator==(const MetricsSection&) const = default;
};

// Read-only once read (a reload reads a new one); every run works on its
// own copy. A reload compares records to find the sources it changed.
struct Config {
  S3Section S3;
  NetboxSection Netbox;
  MetricsSection Metrics;

  bool operator==(const Config&) const = default;
};

// A key of the file that no setting reads, e.g. "netbox.key[0].model".
struct UnknownKey {
  std::string path;
  int line = 0;
};

// unknown, when given, receives the keys that were skipped, in file order.
Result<Config> NewConfig(const std::string& path, std::vector<UnknownKey>* unknown = nullptr);

// Expands environment references in a value whose first byte is '$'.
std::string CheckIfEnvVar(std::string_view value);

}  // namespace sdsync
