// The NetBox inventory job: devices and virtual machines over the REST API,
// selected by model into each key's target files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "targets/targets.h"
#include "platform/http/http.h"
#include "platform/status/status.h"

namespace sdsync {

// One page of a NetBox list endpoint.
struct Manufacturer {
  std::string Name;
};
struct DeviceType {
  std::string Model;
  sdsync::Manufacturer Manufacturer;
};
struct Role {
  std::string Name;
};
struct Tenant {
  std::string Name;
};
struct Site {
  std::string Name;
};
struct Platform {
  std::string Name;
};
struct PrimaryIp {
  std::string Ip;  // "address": with its prefix length
  int64_t Family = 0;
};
struct CustomFields {
  bool Alerts = false;
};

struct Device {
  int64_t Id = 0;
  std::string Url;
  std::string Name;
  sdsync::DeviceType Type;
  sdsync::Role Role;
  sdsync::Tenant Tenant;
  sdsync::Site Site;
  sdsync::CustomFields CustomFields;
  sdsync::PrimaryIp PrimaryIp;
  sdsync::Platform Platform;
};

struct GetDevices {
  int64_t Count = 0;
  std::string Next;
  std::string Previous;
  std::vector<Device> Results;
};

// A device or virtual machine reduced to what the job uses.
struct OneEntity {
  std::string Name;
  std::string Zone;
  std::string Model;
  std::string Ip;
  bool Alerts = false;
};
using Entities = std::vector<OneEntity>;

// Decodes one page body into *page (which should be empty). The error text
// says where and why the body is not a page.
Error DecodePage(std::string_view body, GetDevices* page);

// "https" or "http", "://", fqdn; then the kind's API path and the query
// ("region" always, "status=active" when active). Empty when the base does
// not parse as a URL.
std::string FirstPageUrl(std::string_view kind, const Config& config);
// name=value pairs sorted by name, form-encoded.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);
// "Token <token>", or "Bearer <token>" for v2 tokens ("nbt_...").
std::string AuthorizationText(std::string_view token);

// A whole list; non-200 pages are logged and end the walk, other failures
// end the process. *complete (when given) turns false on a non-200 page.
Entities GetNetboxEntities(std::string_view kind, const Config& config, bool* complete = nullptr);
// With on_page, each page's entries go to it in page order as soon as the
// page is decoded, and the result's Results stay empty: a run then holds
// one page of raw entries at a time.
using PageSink = std::function<void(std::vector<Device>& entries)>;
GetDevices GetPaginatedResults(const std::string& url, const std::string& authorization, http::Client& transport,
                               bool* complete = nullptr, const PageSink& on_page = nullptr);
GetDevices GetNextPage(const std::string& url, const std::string& authorization, http::Client& transport,
                       bool* complete = nullptr);

// "hardware" first, then "vm".
std::vector<Entities> GetNetboxData(const Config& config, bool* complete = nullptr);
std::string GetModelKey(std::string_view kind, const Device& device);
Labels CreateLabelsListFromNetbox(const std::string& name, const std::string& zone, const std::string& model,
                                  const std::string& ip, bool alerts);

// One run; every failure is logged; unreachable servers and undecodable
// pages end the process.
void NetboxTargets(Config config);

}  // namespace sdsync
