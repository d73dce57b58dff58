// The NetBox API client: first URL and query, the token header, and the
// walk over a list's pages, each read whole into the walk's one buffer and
// then decoded, on the calling thread.
#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "config/request_limit.h"
#include "netbox_exporter/netbox_exporter_internal.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "telemetry/telemetry.h"

namespace sdsync::netbox {
namespace {

std::string_view ApiPath(std::string_view kind) {
  if (kind == "vm") return "/api/virtualization/virtual-machines";
  return "/api/dcim/devices";
}

std::atomic<size_t> max_page_bytes{0};

// Metrics and the -debug entry of one page: a long walk shows its progress.
void ReportPage(std::string_view kind, int64_t page, size_t entries, size_t so_far, int64_t first_count) {
  telemetry::RecordsRead(telemetry::Source::kNetbox, entries);
  if (DebugLogging()) {
    LogDebug("NetBox page: ", kind, " ", std::to_string(page), " entries ", std::to_string(so_far), " of ",
             std::to_string(first_count));
  }
}

}  // namespace

size_t MaxPageBytes() {
  const size_t n = max_page_bytes.load();
  return n > 0 ? n : kMaxPageBytes;
}

void SetMaxPageBytesForTesting(size_t bytes) { max_page_bytes = bytes; }

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += http::PercentEncode(name, http::Encoding::kFormQuery);
    out += '=';
    out += http::PercentEncode(value, http::Encoding::kFormQuery);
  }
  return out;
}

std::string AuthorizationText(std::string_view token) {
  std::string out = token.starts_with("nbt_") ? "Bearer " : "Token ";
  out += token;
  return out;
}

std::string FirstPageUrl(std::string_view kind, const Config& config) {
  const std::string scheme = config.Netbox.Ssl ? "https" : "http";
  const std::string base = scheme + "://" + CheckIfEnvVar(config.Netbox.Fqdn);
  // A password in the address is sent as written; only the URL must parse.
  if (!http::SplitUrl(base, http::UserInfo::kIgnored).ok()) return "";
  // The authority exactly as written: path, query and fragment give way to ours.
  const size_t start = scheme.size() + 3;
  const size_t end = base.find_first_of("/?#", start);
  // An '@' past that is a password holding '/', '?' or '#': cutting there
  // would send part of it as the host.
  if (end != std::string::npos && base.find('@', end) != std::string::npos) return "";
  std::vector<std::pair<std::string, std::string>> params{{"region", CheckIfEnvVar(config.Netbox.Region)}};
  if (config.Netbox.Active) params.emplace_back("status", "active");
  if (config.Netbox.PageSize > 0) params.emplace_back("limit", std::to_string(config.Netbox.PageSize));
  if (config.Netbox.Fields) {
    // Exactly the members the job reads; servers before NetBox 4.0 ignore
    // "fields" but drop the costly config_context on "exclude".
    std::vector<std::string> members{"name", "site", kind == "vm" ? "platform" : "device_type",
                                     std::string(AddressMember(config.Netbox)), "custom_fields"};
    for (const NetboxLabel& label : config.Netbox.Labels) {
      std::string top = text::LowerAscii(label.Field.substr(0, label.Field.find('.')));
      if (std::find(members.begin(), members.end(), top) == members.end()) members.push_back(std::move(top));
    }
    std::string list;
    for (const std::string& m : members) list += (list.empty() ? "" : ",") + m;
    params.emplace_back("fields", std::move(list));
    params.emplace_back("exclude", "config_context");
  }
  for (const NetboxFilter& filter : config.Netbox.Filters)
    for (const std::string& value : filter.Values) params.emplace_back(filter.Name, value);
  std::string url = base.substr(0, end == std::string::npos ? base.size() : end);
  url += ApiPath(kind);
  url += '?';
  url += EncodeQuery(std::move(params));
  return url;
}

std::string_view AddressMember(const NetboxSection& netbox) {
  if (netbox.Address == "primary4") return "primary_ip4";
  if (netbox.Address == "primary6") return "primary_ip6";
  if (netbox.Address == "oob") return "oob_ip";
  return "primary_ip";
}

bool MayFollowNextLink(std::string_view first_url, std::string_view next) {
  return http::AuthorizationFollows(first_url, next);
}

Result<GetDevices> GetNextPage(const std::string& url, const std::string& authorization, http::Client& transport,
                               PageDecoder& decoder, const std::string& secret) {
  http::Request request;
  request.url = url;
  request.headers.push_back({"Authorization", authorization});
  request.timeout_ms = RequestTimeLimitMs();
  decoder.Clear();
  bool ok_status = false;
  bool too_large = false;
  const size_t limit = MaxPageBytes();
  size_t got = 0;
  // The body goes straight into the decoder's buffer, in the pieces the
  // transfer hands over.
  Error err;
  Error status;
  Result<std::unique_ptr<http::Body>> opened = transport.Open(request);
  if (!opened.ok()) {
    telemetry::ResponseSeen(telemetry::Source::kNetbox, url, 0, "");
    err = std::move(opened.error);
    // Whatever stopped it, the page got no answer; kRefused stays the
    // walk's own refusal of a link, which keeps the files.
    if (err.Is(ErrorKind::kRefused)) err = Error(ErrorKind::kNoResponse, err.message());
  } else {
    http::Body& body = *opened.value;
    const http::ResponseHead& head = body.head();
    telemetry::ResponseSeen(telemetry::Source::kNetbox, url, static_cast<int>(head.status), head.status_text);
    ok_status = head.status == 200;
    if (!ok_status) status = Error::HttpStatus(head.status, http::ServerText(head.status_text, {secret, authorization}));
    // Room for several of the transfer's pieces: each read takes what has
    // arrived without pausing the transfer.
    constexpr size_t kPiece = 1 << 20;
    while (ok_status) {
      Result<size_t> read = body.Read(decoder.Space(kPiece), kPiece);
      if (!read.ok()) {
        err = std::move(read.error);
        break;
      }
      if (read.value == 0) break;
      got += read.value;
      if (got > limit) {
        too_large = true;  // nothing more is read or kept
        break;
      }
      decoder.Commit(read.value);
    }
  }
  telemetry::BytesReceived(telemetry::Source::kNetbox, got);
  if (too_large) {
    decoder.Clear();
    return Error(ErrorKind::kDecode, "cannot decode page " + http::RedactUrl(url) + ": body larger than " +
                                         std::to_string(limit) + " bytes");
  }
  if (!ok_status) return err ? err : status;
  // A time limit hit is reported as such; a body cut short otherwise is
  // left to the decoder to notice.
  if (err.Is(ErrorKind::kTimedOut)) return err;
  GetDevices page;
  if (Error e = decoder.Decode(&page)) return e;
  return page;
}

Error GetPaginatedResults(const std::string& url, const std::string& authorization, http::Client& transport,
                          PageDecoder& decoder, const PageSink& on_page, const std::string& secret) {
  std::unordered_set<std::string> requested;
  std::string next = url;
  while (!next.empty()) {
    if (!MayFollowNextLink(url, next)) {
      return Error(ErrorKind::kRefused,
                   "NetBox next link not followed, the token may not go there: " + http::RedactUrl(next));
    }
    if (!requested.insert(next).second) {
      return Error(ErrorKind::kRefused,
                   "NetBox next link not followed, it was requested before in this walk: " + http::RedactUrl(next));
    }
    Result<GetDevices> r = GetNextPage(next, authorization, transport, decoder, secret);
    if (!r.ok()) return r.error;
    on_page(r.value);
    next = std::move(r.value.Next);
  }
  return Ok();
}

Result<Entities> GetNetboxEntities(std::string_view kind, const Config& config) {
  const std::string url = FirstPageUrl(kind, config);
  if (url.empty()) {
    const std::string base =
        std::string(config.Netbox.Ssl ? "https" : "http") + "://" + CheckIfEnvVar(config.Netbox.Fqdn);
    return Error(ErrorKind::kConfig, "invalid NetBox URL: " + http::RedactUrl(base));
  }
  const std::string token = CheckIfEnvVar(config.Netbox.Token);
  const std::string authorization = AuthorizationText(token);
  http::Options options;
  options.insecure_tls = config.Netbox.AcceptSelfSigned;
  http::Client transport(options);
  Entities entities;
  PageDecoder decoder(DecodeOptionsOf(config.Netbox));
  // Each page is reduced as soon as it is decoded, so only one page of raw
  // entries is held at a time; the order is the pages' order all the same.
  int64_t pages = 0;
  int64_t first_count = 0;
  Error end = GetPaginatedResults(
      url, authorization, transport, decoder,
      [&](GetDevices& page) {
        if (++pages == 1) {
          first_count = page.Count;
          // The list's size as the first page gives it, within reason: growing
          // the list page by page moves every entity again and again.
          constexpr int64_t kMaxReserve = 1 << 20;
          entities.reserve(static_cast<size_t>(std::clamp<int64_t>(page.Count, 0, kMaxReserve)));
        }
        AddEntities(kind, page, config.Netbox.Labels.size(), &entities);
        ReportPage(kind, pages, page.Results.size(), entities.size(), first_count);
      },
      token);
  return {std::move(entities), std::move(end)};
}

}  // namespace sdsync::netbox
