// The libcurl side of the HTTP client: one easy handle in one multi handle
// per Client (the multi's connection cache gives reuse), driven on the
// caller's thread; redirects walked by hand so Authorization is sent only
// where it may go; the body copied straight into the reader's buffer.
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text/ascii.h"

namespace sdsync::http {
namespace {

using text::EqualFoldAscii;
using text::LowerAscii;

const char* FirstSet(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

// Parts of an absolute URL through curl's URL API; empty on failure.
std::string UrlPart(std::string_view url, CURLUPart part) {
  CURLU* u = curl_url();
  std::string out;
  if (u == nullptr) return out;
  std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p != nullptr) out = p;
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

std::string HostOf(std::string_view url) {
  std::string h = LowerAscii(UrlPart(url, CURLUPART_HOST));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// The redirect rule: the same host, or a subdomain of it.
bool SameOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  return host.size() > first.size() && host.ends_with(first) && host[host.size() - first.size() - 1] == '.';
}

bool HasControl(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

// Resolves location against base (relative references included).
bool ResolveLocation(const std::string& base, const std::string& location, std::string* out) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_PATH_AS_IS) == CURLUE_OK;
  if (ok) {
    char* p = nullptr;
    ok = curl_url_get(u, CURLUPART_URL, &p, 0) == CURLUE_OK && p != nullptr;
    if (ok) *out = p;
    curl_free(p);
  }
  curl_url_cleanup(u);
  return ok;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Clear() {
    curl_slist_free_all(list);
    list = nullptr;
  }
  bool Add(const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n == nullptr) return false;
    list = n;
    return true;
  }
};

// curl's receive buffer: one piece of a body at most.
constexpr size_t kReadSize = 256 * 1024;

}  // namespace

std::string UrlParts::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<UrlParts> SplitUrl(std::string_view url) {
  const std::string text(url);
  auto fail = [&](const std::string& why) { return Result<UrlParts>{{}, Error("invalid URL " + RedactUrl(text) + ": " + why)}; };
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("out of memory");
  if (text.find("://") == std::string::npos) return fail("no scheme");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  auto get = [&](CURLUPart part) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u.get(), part, &p, 0) == CURLUE_OK && p != nullptr) out = p;
    curl_free(p);
    return out;
  };
  UrlParts parts;
  parts.scheme = LowerAscii(get(CURLUPART_SCHEME));
  if (parts.scheme != "http" && parts.scheme != "https") return fail("scheme must be http or https");
  if (!get(CURLUPART_USER).empty()) return fail("user information is not allowed");
  parts.host = get(CURLUPART_HOST);
  if (parts.host.size() >= 2 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (parts.host.empty()) return fail("no host");
  parts.port = get(CURLUPART_PORT);
  parts.path = get(CURLUPART_PATH);
  if (parts.path.empty()) parts.path.push_back('/');
  return {std::move(parts), Ok()};
}

std::string PercentEncode(std::string_view raw, Encoding rules) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (text::IsAlnumAscii(ch) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c == '/' && rules == Encoding::kPath)) {
      out += ch;
    } else if (c == ' ' && rules == Encoding::kFormQuery) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const std::string* ResponseHead::Find(std::string_view name) const {
  for (const Header& h : headers)
    if (EqualFoldAscii(h.name, name)) return &h.value;
  return nullptr;
}

std::string RedactUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  // The password may hold '/', '?', '#' or '@', which end the authority
  // for a parser: take the widest reading.
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  if (url.substr(start, colon - start).find_first_of("/?#@") != std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "***");
  }
  return text;
}

std::string ServerText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = ScrubSecrets(std::string(text), secrets);
  if (out.size() <= kMaxServerText) return out;
  const size_t full = out.size();
  size_t cut = kMaxServerText;
  // Back up to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += " [cut, " + std::to_string(full) + " bytes in all]";
  return out;
}

bool MayCarryCredentials(std::string_view first_url, std::string_view url) {
  if (!SameOrSubdomain(HostOf(url), HostOf(first_url))) return false;
  return !(LowerAscii(UrlPart(first_url, CURLUPART_SCHEME)) == "https" &&
           LowerAscii(UrlPart(url, CURLUPART_SCHEME)) != "https");
}

namespace {
std::atomic<long> request_time_limit_ms{0};
}  // namespace

long RequestTimeLimitMs() {
  const long ms = request_time_limit_ms.load();
  return ms > 0 ? ms : 600000;
}

void SetRequestTimeLimitMsForTesting(long ms) { request_time_limit_ms = ms; }

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(std::string_view host_text) {
  const std::string host = LowerAscii(host_text);
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  std::string h6 = host.substr(0, host.find('%'));
  in6_addr a6;
  if (inet_pton(AF_INET6, h6.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

ProxySettings ReadProxySettings() {
  return {FirstSet("HTTPS_PROXY", "https_proxy"), FirstSet("HTTP_PROXY", "http_proxy"),
          FirstSet("NO_PROXY", "no_proxy")};
}

const ProxySettings& ProcessProxySettings() {
  static const ProxySettings settings = ReadProxySettings();
  return settings;
}

std::string ProxyFor(std::string_view url, const ProxySettings& settings) {
  const std::string scheme = LowerAscii(UrlPart(url, CURLUPART_SCHEME));
  if (IsLoopbackHost(HostOf(url))) return "";
  if (scheme == "https") return settings.https;
  if (scheme == "http") return settings.http;
  return "";
}

std::string ProxyFor(std::string_view url) { return ProxyFor(url, ProcessProxySettings()); }


namespace detail {

// Owned by one Client and used only on the thread that owns it; `canceled`
// and curl_multi_wakeup are what Body::Cancel touches from other threads.
struct Transfer {
  Options options;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  char error_buffer[CURL_ERROR_SIZE];

  // The request in flight; curl points into these until it is detached.
  std::string method, url, body;
  CurlSlist headers;
  bool attached = false;

  ResponseHead head;
  bool in_headers = false;
  bool head_done = false;
  bool redirect = false;  // the response is a redirect we follow
  bool done = false;
  CURLcode result = CURLE_OK;
  // The whole-request limit of the request in flight, over all its hops.
  long limit_ms = 0;
  std::chrono::steady_clock::time_point started;
  bool timed_out = false;
  std::string multi_error;
  std::atomic<bool> canceled{false};

  // The reader's buffer during a Read; what did not fit waits in spill.
  char* target = nullptr;
  size_t target_size = 0;
  size_t got = 0;
  std::string spill;
  size_t spill_at = 0;
  bool paused = false;

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      t->head.headers.clear();
      const size_t sp = line.find(' ');
      t->head.status_text = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      t->head.status = std::strtol(t->head.status_text.c_str(), nullptr, 10);
      t->in_headers = true;
      return len;
    }
    if (!t->in_headers) return len;
    if (!line.empty()) {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
      }
      return len;
    }
    // End of one header block.
    t->in_headers = false;
    if (t->head.status < 200) return len;  // 1xx: the real head follows
    t->head_done = true;
    t->redirect = t->options.max_redirects > 0 && IsRedirect(t->head.status) && t->head.Find("Location") != nullptr;
    return len;
  }

  // Copies into the reader's buffer while it has room; with no reader
  // waiting (or its buffer full) the transfer pauses, so curl holds the
  // bytes back, at the cost of a copy of its own.
  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    if (t->redirect) return len;
    if (t->target == nullptr || t->got == t->target_size) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t take = std::min(len, t->target_size - t->got);
    std::memcpy(t->target + t->got, data, take);
    t->got += take;
    if (take < len) {
      t->spill.assign(data + take, len - take);
      t->spill_at = 0;
    }
    return len;
  }

  Error Fail(const std::string& what) const { return Error(method + " " + RedactUrl(url) + ": " + what); }

  long ElapsedMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count());
  }

  Error TimedOut() {
    timed_out = true;
    std::string secs = std::to_string(limit_ms / 1000);
    if (limit_ms % 1000 != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(limit_ms) / 1000.0);
      secs = buf;
    }
    return Error(ErrorKind::kTimedOut, Fail("timed out after " + secs + " s").message());
  }

  void Detach() {
    if (!attached) return;
    // Mid-transfer this closes the connection; after the end it goes back
    // to the multi handle's cache.
    curl_multi_remove_handle(multi, curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    headers.Clear();
    attached = false;
  }

  Error Start() {
    head = ResponseHead();
    head.url = url;
    in_headers = head_done = redirect = done = paused = false;
    result = CURLE_OK;
    multi_error.clear();
    target = nullptr;
    got = 0;
    spill.clear();
    spill_at = 0;
    error_buffer[0] = '\0';

    long timeout = 0;
    if (limit_ms > 0) {
      timeout = limit_ms - ElapsedMs();
      if (timeout <= 0) return TimedOut();
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    const std::string proxy = ProxyFor(url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, ProcessProxySettings().no_proxy.c_str());
    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    }
    const CURLMcode mc = curl_multi_add_handle(multi, curl);
    if (mc != CURLM_OK) return Fail(curl_multi_strerror(mc));
    attached = true;
    return Ok();
  }

  // Runs the transfer on this thread until until() holds or it ends.
  template <class Until>
  void Drive(const Until& until) {
    while (!done && !until()) {
      if (canceled.load()) {
        Detach();
        done = true;
        return;
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        Detach();
        done = true;
        return;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == curl) {
          done = true;
          result = m->data.result;
        }
      }
      if (done) {
        Detach();
        return;
      }
      if (until()) return;
      // Woken by the socket, by Cancel, or after a second for curl's timers
      // (the stall limit among them).
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // How an ended transfer ended: no error, or the text for the log.
  Error Outcome() {
    if (canceled.load()) return Fail(head_done ? "reading body: canceled" : "canceled");
    if (!multi_error.empty()) return Fail(multi_error);
    if (result == CURLE_OK) return head_done ? Ok() : Fail("no response");
    // The stall limit gives the same code; only the whole-request limit
    // ends at the limit.
    if (result == CURLE_OPERATION_TIMEDOUT && limit_ms > 0 && ElapsedMs() >= limit_ms - 50) return TimedOut();
    std::string what = curl_easy_strerror(result);
    if (error_buffer[0] != '\0') {
      std::string detail(error_buffer);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      if (detail != what) what += " (" + detail + ")";
    }
    if (head_done) what = "reading body: " + what;
    return Fail(what);
  }

  Result<size_t> Read(char* buf, size_t n) {
    if (spill_at < spill.size()) {
      const size_t take = std::min(n, spill.size() - spill_at);
      std::memcpy(buf, spill.data() + spill_at, take);
      spill_at += take;
      return {take, Ok()};
    }
    if (n == 0) return {0, Ok()};
    target = buf;
    target_size = n;
    got = 0;
    if (paused && !done && !canceled.load()) {
      paused = false;
      curl_easy_pause(curl, CURLPAUSE_CONT);  // may hand over the held bytes at once
    }
    Drive([this] { return got > 0; });
    target = nullptr;
    if (got > 0) return {got, Ok()};
    Error end = Outcome();
    return {0, std::move(end)};
  }

  Result<std::unique_ptr<Body>> Open(const Request& request) {
    auto fail = [](Error e) { return Result<std::unique_ptr<Body>>{nullptr, std::move(e)}; };
    Detach();
    canceled = false;
    method = request.method.empty() ? "GET" : request.method;
    url = request.url;
    body = request.body;
    limit_ms = request.timeout_ms > 0 ? request.timeout_ms : options.timeout_ms;
    started = request.since == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now()
                                                                       : request.since;
    timed_out = false;
    if (curl == nullptr || multi == nullptr) return fail(Fail("curl init failed"));
    for (const Header& h : request.headers) {
      if (HasControl(h.name) || h.name.empty() || h.name.find(':') != std::string::npos)
        return fail(Fail("invalid header field name"));
      if (HasControl(h.value)) return fail(Fail("invalid header field value for \"" + h.name + "\""));
    }
    const std::string first_url = url;
    for (int redirects = 0;; ++redirects) {
      const bool with_auth = MayCarryCredentials(first_url, url);
      bool ok = headers.Add("Accept:") && headers.Add("Expect:") && headers.Add("Content-Type:");
      for (const Header& h : request.headers) {
        if (!with_auth && EqualFoldAscii(h.name, "Authorization")) continue;
        // "Name;" is curl's way to send a header with an empty value.
        ok = ok && headers.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
      }
      if (!ok) {
        headers.Clear();
        return fail(Fail("out of memory"));
      }
      if (Error e = Start()) {
        headers.Clear();
        return fail(std::move(e));
      }
      Drive([this] { return head_done; });
      if (!head_done) {
        Error e = Outcome();
        Detach();
        return fail(std::move(e));
      }
      if (!redirect) return {std::unique_ptr<Body>(new Body(this)), Ok()};
      Drive([] { return false; });  // the redirect's own body is dropped
      if (Error e = Outcome()) return fail(std::move(e));
      Detach();
      if (redirects + 1 > options.max_redirects)
        return fail(Fail("stopped after " + std::to_string(options.max_redirects) + " redirects"));
      std::string next;
      if (!ResolveLocation(url, *head.Find("Location"), &next)) return fail(Fail("invalid redirect location"));
      if (head.status == 301 || head.status == 302 || head.status == 303) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
      url = std::move(next);
    }
  }
};

}  // namespace detail

Body::~Body() { transfer_->Detach(); }

const ResponseHead& Body::head() const { return transfer_->head; }

Result<size_t> Body::Read(char* buf, size_t n) { return transfer_->Read(buf, n); }

void Body::Cancel() {
  transfer_->canceled = true;
  curl_multi_wakeup(transfer_->multi);
}

Client::Client(Options options) : impl_(std::make_unique<detail::Transfer>()) {
  InitCurl();
  impl_->options = options;
  impl_->multi = curl_multi_init();
  CURL* c = curl_easy_init();
  impl_->curl = c;
  if (c == nullptr || impl_->multi == nullptr) return;
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error_buffer);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without it curl removes "." and ".." segments: an S3 key or a "next"
  // link holding them would go to another path (and fail its signature).
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &detail::Transfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &detail::Transfer::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl_.get());
  if (options.insecure_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

Client::~Client() {
  impl_->Detach();
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
}

Result<std::unique_ptr<Body>> Client::Open(const Request& request) { return impl_->Open(request); }

bool Client::timed_out() const { return impl_->timed_out; }

}  // namespace sdsync::http
