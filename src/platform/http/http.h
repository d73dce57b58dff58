// HTTP/1.1 client on libcurl, the only one in the service: one connection
// cache per Client, redirects followed here (so the Authorization rule holds
// exactly), proxies from the environment, paths sent exactly as written, and
// response bodies pulled by the caller's thread as they arrive.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/byte_source.h"
#include "platform/status/status.h"
#include "platform/text/cut.h"

namespace sdsync::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", ...
  std::string url;             // absolute; "." and ".." segments are sent as written
  // Sent as given, in order. Besides these only Host, and Content-Length
  // when there is a body, go out: curl's default Accept, Expect and
  // Content-Type are removed, and no Accept-Encoding or cookie is sent.
  // A name or value holding CR, LF or NUL fails the request.
  std::vector<Header> headers;
  std::string body;  // sent when the method is not GET/HEAD
  // Whole-request limit for this request (redirects, connect, wait and body
  // together), in ms; 0: the client's Options::timeout_ms.
  long timeout_ms = 0;
  // Where that limit starts, when earlier work shares it (retries of one
  // operation); unset: when the request is made.
  std::chrono::steady_clock::time_point since{};
};

struct ResponseHead {
  long status = 0;          // 200
  std::string status_text;  // "404 Not Found", code and reason as sent
  std::vector<Header> headers;
  std::string url;  // the URL that answered, after redirects

  // Value of the first header named name (any letter case), or nullptr.
  const std::string* Find(std::string_view name) const;
};

struct Options {
  // No certificate chain, validity or host name checks at all.
  bool insecure_tls = false;
  // Redirects followed in a row (301, 302, 303, 307, 308 with a Location);
  // one more fails the request. 0 hands every 3xx to the caller as is.
  // 301/302/303 turn into a GET without body; 307/308 repeat the method and
  // body. Authorization goes along only where AuthorizationFollows allows.
  int max_redirects = 10;
  long connect_timeout_ms = 30000;
  // The whole request, redirects and body included; 0: no limit. A hit
  // fails with "timed out after N s" (kTimedOut).
  long timeout_ms = 0;
  // Abort when less than 1 byte arrives in this many seconds. Time while the
  // caller has not asked for more of the body does not count.
  long stall_seconds = 300;
};

namespace detail {
struct Transfer;  // a Client's curl handles and the state of its transfer
}

// The body of a response, pulled on the thread that opened it: each Read
// runs the transfer (curl's multi interface, on this thread) until bytes
// arrive, so nothing is read ahead beyond curl's own buffer and a slow
// reader holds the sender back through TCP flow control.
class Body : public io::ByteSource {
 public:
  ~Body() override;  // an unfinished transfer is dropped with its connection
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  const ResponseHead& head() const;
  // 0 at the end of the body; a failure is an error text naming the method
  // and URL, like Client::Open's: kTimedOut for the whole-request limit,
  // kNoResponse for a transfer that broke off or stalled.
  // REQUIRES: n > 0, and no later request on the client that opened it.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  friend struct detail::Transfer;
  Body(detail::Transfer* transfer, unsigned long request);
  detail::Transfer* transfer_;
  unsigned long request_;  // the client's request this body belongs to
};

// One client per thread of work: it owns a curl handle and its connection
// cache, so connections are reused across its requests (at most 10 idle,
// closed after 30 s idle). Not thread-safe; requests are sequential.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends request and returns once the final response's head arrived; its
  // body is then pulled from the result. The error, when no response came,
  // is a short text naming the method and the URL with any password shown
  // as "xxxxx"; it never holds a header value. Its kind: kTimedOut for the
  // whole-request limit ("timed out after N s"); kNoResponse for
  // resolution, connection, proxy, TLS, a stall or a broken transfer;
  // kRefused for our own refusals (a header name or value with CR, LF or
  // NUL, one redirect more than max_redirects); kDecode for a redirect
  // Location that is no URL; kIo when curl cannot start.
  // REQUIRES: the Body of the previous request is destroyed (unread or
  // not); every Body goes before its client.
  [[nodiscard]] Result<std::unique_ptr<Body>> Open(const Request& request);

  // Open in two steps, so that the caller can work while the server
  // answers: Send returns once the request has left (or failed), Receive
  // then waits for the head exactly as Open does and reports what Send met.
  // A Send without its Receive drops that request with its connection at
  // the next Send or at the end of the client.
  // REQUIRES: as for Open; Receive only after a Send.
  void Send(const Request& request);
  [[nodiscard]] Result<std::unique_ptr<Body>> Receive();

 private:
  std::unique_ptr<detail::Transfer> impl_;
};

// The parts of an absolute URL, split by curl's URL parser (the one that
// sends it). Fails (kDecode, "invalid URL <url>: <why>") for anything but
// http and https, user information, a bad port or no host.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // empty: the scheme's default
  std::string path;    // as written, "/" when absent
  // host[:port] with brackets around IPv6, as the Host header carries it.
  std::string Authority() const;
};
// With UserInfo::kIgnored a URL holding user information is split all the
// same; the parts never carry it.
enum class UserInfo { kRefused, kIgnored };
[[nodiscard]] Result<UrlParts> SplitUrl(std::string_view url, UserInfo user_info = UserInfo::kRefused);

// Percent-encoding of the unreserved set A-Z a-z 0-9 - . _ ~ (upper-case
// hex); the variants are the rules of the two users.
enum class Encoding {
  kPath,        // '/' kept: a URI path (SigV4 canonical URI, S3 keys)
  kComponent,   // '/' encoded: a SigV4 query name or value
  kFormQuery,   // ' ' as '+', '/' encoded: an HTML form query
};
std::string PercentEncode(std::string_view raw, Encoding rules);

// url with the password of its user information replaced by "xxxxx",
// however the URL parses: everything between the first ':' after "//" and
// the last '@' goes when the name before that ':' holds no '/', '?', '#' or
// '@' (a port followed by a path holding '@' is masked too; better more
// than less).
std::string RedactUrl(std::string_view url);

// text with each secret of 4 bytes or more replaced by "***".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

// Server-provided text made fit for the log: ScrubSecrets, then cut at kMaxServerText bytes (never inside a
// UTF-8 sequence) with a marker naming the full size.
inline constexpr size_t kMaxServerText = text::kMaxLogText;
std::string ServerText(std::string_view text, const std::vector<std::string>& secrets);

// The redirect rule for Authorization: a redirect from first_url to url
// keeps it when url's host is first_url's host or a subdomain of it, and
// url is not http when first_url was https.
bool AuthorizationFollows(std::string_view first_url, std::string_view url);

// Starts libcurl once per process; every user of curl calls it first.
void InitCurl();

// localhost, *.localhost, 127.0.0.0/8 and ::1 (also as ::ffff:127.x); host
// without brackets, in any letter case.
bool IsLoopbackHost(std::string_view host);

// Proxy settings from the environment (platform/env), upper-case names
// first; an empty value counts as unset.
struct ProxySettings {
  std::string https;     // HTTPS_PROXY, else https_proxy
  std::string http;      // HTTP_PROXY, else http_proxy
  std::string no_proxy;  // NO_PROXY, else no_proxy
};
ProxySettings ReadProxySettings();
// The process's settings, read on first use and kept for its life.
const ProxySettings& ProcessProxySettings();

// Proxy for url: the https or http setting by scheme; empty for localhost,
// loopback addresses and schemes without a proxy. Hosts that no_proxy lists
// are then bypassed by curl.
std::string ProxyFor(std::string_view url, const ProxySettings& settings);
// ProxyFor with the process's settings.
std::string ProxyFor(std::string_view url);

}  // namespace sdsync::http
