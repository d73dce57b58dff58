// The signed S3 request that SelectObjectContent and GetObject share: where
// an object lives (virtual-hosted or path-style), SigV4 per attempt, and the
// SDKs' standard-mode retries within the key's time limit.
#include <pugixml.hpp>

#include <chrono>
#include <limits>
#include <ctime>
#include <random>
#include <thread>

#include "platform/aws/s3_internal.h"
#include "platform/aws/transport_internal.h"
#include "platform/http/http.h"
#include "platform/ip/ip.h"

namespace sdsync::aws {
namespace {

bool ValidRegion(const std::string& r) {
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool Retryable(long status, const std::string& code) {
  static const char* const kCodes[] = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
      "SlowDown", "PriorRequestNotComplete", "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException",
      "InternalError"};
  if (status == 0 || status >= 500 || status == 429) return true;
  for (const char* c : kCodes)
    if (code == c) return true;
  return false;
}

std::string XmlCode(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "";
  return doc.find_node([](pugi::xml_node n) { return std::string_view(n.name()) == "Code"; }).child_value();
}

// Full jitter: a random wait below min(20 s, 2^(attempt-1) s).
std::chrono::milliseconds Backoff(int attempt) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  double cap = std::min(20000.0, 1000.0 * (1 << std::min(attempt - 1, 5)));
  return std::chrono::milliseconds(static_cast<long>(std::uniform_real_distribution<double>(0, cap)(rng)));
}

// The bucket naming rule: no name formatted as an IPv4 address, which is a
// matter of the text (four dot-separated digit runs, whatever their values),
// so ip::Parse, which also checks the numbers, is not that rule.
bool DottedQuad(std::string_view name) {
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// An endpoint host written as an address (an IPv6 zone aside), which no
// bucket name can be put in front of.
bool IsAddressHost(std::string_view host) { return ip::IsValid(host.substr(0, host.find('%'))); }

}  // namespace

bool IsDnsCompatibleBucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  if (b.find("..") != std::string::npos || b.find(".-") != std::string::npos || b.find("-.") != std::string::npos)
    return false;
  return !DottedQuad(b);
}

Result<ObjectLocation> LocateObject(const S3Client& client, const std::string& bucket, const std::string& key) {
  if (client.region.empty()) return Error(ErrorKind::kConfig, "no region set for the S3 client");
  if (!ValidRegion(client.region)) return Error(ErrorKind::kConfig, "invalid region \"" + client.region + "\"");
  if (bucket.empty()) return Error(ErrorKind::kConfig, "empty bucket name");
  UrlParts base;
  if (client.config.s3_endpoint.empty()) {
    base.scheme = "https";
    base.host = "s3." + client.region + (client.region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
  } else {
    auto u = ParseUrl(client.config.s3_endpoint);
    if (!u.ok()) return Error(ErrorKind::kConfig, "S3 endpoint: " + u.error.message());
    base = u.value;
  }
  std::string prefix = base.path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  bool path_style = client.config.s3_path_style || !IsDnsCompatibleBucket(bucket) ||
                    (base.scheme == "https" && bucket.find('.') != std::string::npos) || IsAddressHost(base.host) ||
                    http::IsLoopbackHost(base.host);
  ObjectLocation loc;
  if (path_style) {
    loc.authority = base.Authority();
    loc.path = prefix + "/" + bucket + "/" + key;
  } else {
    loc.authority = bucket + "." + base.Authority();
    loc.path = prefix + "/" + key;
  }
  loc.url = base.scheme + "://" + loc.authority + UriEncode(loc.path, true);
  return loc;
}

Result<S3Response> SendS3Request(const S3Client& client, const std::string& bucket, const std::string& key,
                                 const S3Call& call) {
  // Every error names the call first; its kind stays that of the cause.
  auto fail = [&](const Error& cause, const std::string& text) { return cause.WithMessage(call.what + ": " + text); };
  auto loc = LocateObject(client, bucket, key);
  if (!loc.ok()) return fail(loc.error, loc.error.message());
  if (!client.config.credentials) return Error(ErrorKind::kConfig, call.what + ": no credentials provider");
  const std::string body_hash = Sha256Hex(call.body);
  std::string url = loc.value.url;
  for (size_t i = 0; i < call.query.size(); ++i) {
    const auto& [name, value] = call.query[i];
    url += (i == 0 ? "?" : "&") + UriEncode(name, false);
    if (!value.empty()) url += "=" + UriEncode(value, false);
  }
  const int attempts = client.config.max_attempts;
  // The key's whole time: every attempt, wait and the response's body share
  // one limit, and a retry starts only while time is left for it.
  const auto started = std::chrono::steady_clock::now();
  const long limit_ms = client.request_time_limit_ms;
  auto left_ms = [&] {
    if (limit_ms <= 0) return std::numeric_limits<long>::max();
    return limit_ms - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count());
  };
  // Its own client, so its connection is its own until the response is
  // dropped.
  auto http_client = std::make_unique<http::Client>(ClientOptions(10000, 0));
  Error last(ErrorKind::kTimedOut, "");  // the last attempt's outcome; none: the time ran out
  int made = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      const auto wait = Backoff(attempt - 1);
      if (wait.count() >= left_ms()) break;
      std::this_thread::sleep_for(wait);
    }
    if (left_ms() <= 0) break;
    auto creds = client.config.credentials->Get();
    if (!creds.ok()) return fail(creds.error, creds.error.message());
    const SigningKeys& keys = creds.value.keys;
    std::vector<std::string> secrets = {keys.secret_access_key, keys.session_token};
    SignInput in;
    in.method = call.method;
    in.path = loc.value.path;
    in.query = call.query;
    in.headers = {{"Host", loc.value.authority}};
    if (!call.content_type.empty()) in.headers.emplace_back("Content-Type", call.content_type);
    in.payload_hash = body_hash;
    in.region = client.region;
    in.service = "s3";
    in.time = std::time(nullptr);
    in.content_sha256_header = true;
    Signature sig = SignV4(in, keys);
    HttpRequest req;
    req.method = call.method;
    req.url = url;
    req.headers = in.headers;
    req.headers.insert(req.headers.end(), sig.added_headers.begin(), sig.added_headers.end());
    req.headers.emplace_back("Authorization", sig.authorization);
    req.body = call.body;
    ++made;
    http::Request hreq = ToHttp(req);
    hreq.timeout_ms = limit_ms;
    hreq.since = started;
    Result<std::unique_ptr<http::Body>> opened = http_client->Open(hreq);
    if (client.on_response) {
      client.on_response(loc.value.url, opened.ok() ? static_cast<int>(opened.value->head().status) : 0,
                         opened.ok() ? opened.value->head().status_text : std::string());
    }
    if (!opened.ok()) {
      last = opened.error.WithMessage(http::ScrubSecrets("connection failed: " + opened.error.message(), secrets));
      if (opened.error.Is(ErrorKind::kTimedOut)) break;  // the key's time is used up
      continue;
    }
    const long status = opened.value->head().status;
    if (status == 200) return S3Response{std::move(http_client), std::move(opened.value), std::move(secrets)};
    const std::string* id = opened.value->head().Find("x-amz-request-id");
    const std::string request_id = id == nullptr ? "" : *id;
    // A body cut short still names what came of it.
    const std::string err_body = ReadSmallBody(*opened.value).value;
    opened.value.reset();
    const std::string code = XmlCode(err_body);
    last = Error::HttpStatus(status, XmlErrorText(err_body, status, request_id, secrets));
    if (!Retryable(status, code)) return fail(last, last.message());
  }
  return fail(last, last.message() + (made > 1 ? " (after " + std::to_string(made) + " attempts)" : ""));
}

}  // namespace sdsync::aws
