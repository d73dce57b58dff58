// The NetBox API client: first URL and query, the token header, and the
// walk over a list's pages, each decoded while its body arrives.
#include <curl/curl.h>

#include <algorithm>
#include <thread>

#include "netbox_exporter/netbox_exporter.h"
#include "netbox_exporter/page_decoder.h"
#include "platform/log/log.h"

namespace sdsync {
namespace {

std::string_view ApiPath(std::string_view kind) {
  if (kind == "vm") return "/api/virtualization/virtual-machines";
  return "/api/dcim/devices";
}

void AppendEncoded(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// One request; a 200 body is decoded on a second thread while it arrives.
GetDevices RequestPage(const std::string& url, const std::string& authorization, http::Client& transport,
                       bool* complete) {
  GetDevices page;
  http::Request request;
  request.url = url;
  request.headers.push_back({"Authorization", authorization});

  BodyPipe pipe;
  std::thread decoder;
  Error decode_error;
  bool ok_status = false;
  std::string status_text;
  const Error err = transport.Do(
      request,
      [&](const http::ResponseHead& head) {
        if (head.status != 200) {
          status_text = head.status_text;
          return http::BodyAction::kDiscard;
        }
        ok_status = true;
        decoder = std::thread([&] { decode_error = DecodePageFrom(pipe, &page); });
        return http::BodyAction::kRead;
      },
      [&](std::string_view piece) { return pipe.Push(piece); });
  pipe.Close();
  if (decoder.joinable()) decoder.join();
  // A body cut short is left to the decoder to notice.
  if (err && !ok_status) LogFatal(err.message());
  if (!ok_status) {
    LogError(status_text);
    if (complete != nullptr) *complete = false;
    return GetDevices();
  }
  if (decode_error) LogFatal(decode_error.message());
  return page;
}

}  // namespace

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    AppendEncoded(out, name);
    out += '=';
    AppendEncoded(out, value);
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
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return "";
  // The authority exactly as written: path, query and fragment give way to ours.
  const size_t start = scheme.size() + 3;
  const size_t end = base.find_first_of("/?#", start);
  std::vector<std::pair<std::string, std::string>> params{{"region", CheckIfEnvVar(config.Netbox.Region)}};
  if (config.Netbox.Active) params.emplace_back("status", "active");
  std::string url = base.substr(0, end == std::string::npos ? base.size() : end);
  url += ApiPath(kind);
  url += '?';
  url += EncodeQuery(std::move(params));
  return url;
}

GetDevices GetNextPage(const std::string& url, const std::string& authorization, http::Client& transport,
                       bool* complete) {
  return RequestPage(url, authorization, transport, complete);
}

GetDevices GetPaginatedResults(const std::string& url, const std::string& authorization, http::Client& transport,
                               bool* complete, const PageSink& on_page) {
  bool first_ok = true;
  GetDevices first = RequestPage(url, authorization, transport, &first_ok);
  if (!first_ok) {
    if (complete != nullptr) *complete = false;
    return first;
  }
  if (on_page) {
    on_page(first.Results);
    first.Results.clear();
  }
  std::string next = first.Next;
  // The count only sizes the list up front (bounded, in case it is wrong).
  if (!on_page && !next.empty() && first.Count > 0)
    first.Results.reserve(static_cast<size_t>(std::min<int64_t>(first.Count, int64_t{1} << 20)));
  while (!next.empty()) {
    GetDevices page = GetNextPage(next, authorization, transport, complete);
    if (on_page) {
      on_page(page.Results);
    } else {
      first.Results.insert(first.Results.end(), std::make_move_iterator(page.Results.begin()),
                           std::make_move_iterator(page.Results.end()));
    }
    next = std::move(page.Next);
  }
  return first;
}

Entities GetNetboxEntities(std::string_view kind, const Config& config, bool* complete) {
  const std::string url = FirstPageUrl(kind, config);
  if (url.empty()) {
    const std::string base =
        std::string(config.Netbox.Ssl ? "https" : "http") + "://" + CheckIfEnvVar(config.Netbox.Fqdn);
    LogFatal("invalid NetBox URL: " + http::RedactUrl(base));
  }
  const std::string authorization = AuthorizationText(CheckIfEnvVar(config.Netbox.Token));
  http::Options options;
  options.insecure_tls = config.Netbox.AcceptSelfSigned;
  http::Client transport(options);
  // Each page is reduced as soon as it is decoded, so only one page of raw
  // entries is held at a time; the order is the pages' order all the same.
  Entities entities;
  GetPaginatedResults(url, authorization, transport, complete, [&](std::vector<Device>& page) {
    for (Device& d : page) {
      entities.push_back(OneEntity{std::move(d.Name), std::move(d.Site.Name), GetModelKey(kind, d),
                                   std::move(d.PrimaryIp.Ip), d.CustomFields.Alerts});
    }
  });
  return entities;
}

}  // namespace sdsync
