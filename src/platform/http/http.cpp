// The libcurl side of the HTTP client: one easy handle per Client (its
// connection cache gives reuse), redirects walked by hand so Authorization
// is sent only where it may go, and the body handed over as it arrives.
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sdsync::http {
namespace {

bool EqualAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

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
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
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
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) ==
                CURLUE_OK;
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
  bool Add(const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n == nullptr) return false;
    list = n;
    return true;
  }
};

}  // namespace

const std::string* ResponseHead::Find(std::string_view name) const {
  for (const Header& h : headers)
    if (EqualAsciiNoCase(h.name, name)) return &h.value;
  return nullptr;
}

std::string RedactUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(std::string_view host_text) {
  const std::string host = LowerAscii(std::string(host_text));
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

struct Client::Impl {
  Options options;
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE];

  // State of the transfer in flight.
  ResponseHead head;
  bool in_headers = false;
  bool head_done = false;
  bool redirect = false;       // the response is a redirect we follow
  bool reading = false;        // body goes to the callback
  bool stopped = false;        // the callback (or kDiscard) ended the body
  const HeadCallback* on_head = nullptr;
  const BodyCallback* on_body = nullptr;

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (impl->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      impl->head.headers.clear();
      const size_t sp = line.find(' ');
      impl->head.status_text = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      impl->head.status = std::strtol(impl->head.status_text.c_str(), nullptr, 10);
      impl->in_headers = true;
      return len;
    }
    if (!impl->in_headers) return len;
    if (!line.empty()) {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        impl->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
      }
      return len;
    }
    // End of one header block.
    impl->in_headers = false;
    if (impl->head.status < 200) return len;  // 1xx: the real head follows
    impl->head_done = true;
    if (impl->redirect) return len;
    if (impl->options.max_redirects > 0 && IsRedirect(impl->head.status) &&
        impl->head.Find("Location") != nullptr) {
      impl->redirect = true;
      return len;
    }
    const BodyAction action = (*impl->on_head)(impl->head);
    if (action == BodyAction::kRead) {
      impl->reading = true;
    } else {
      impl->stopped = true;
      return 0;  // closes the connection without reading the body
    }
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t len = size * n;
    if (!impl->reading) return impl->redirect ? len : 0;
    if (!(*impl->on_body)(std::string_view(data, len))) {
      impl->stopped = true;
      impl->reading = false;
      return 0;
    }
    return len;
  }

  Error Fail(const std::string& method, const std::string& url, const std::string& what) {
    return Error(method + " " + RedactUrl(url) + ": " + what);
  }

  Error Do(const Request& request, const HeadCallback& head_cb, const BodyCallback& body_cb) {
    std::string method = request.method.empty() ? "GET" : request.method;
    std::string url = request.url;
    std::string body = request.body;
    const std::string first_host = HostOf(url);
    for (const Header& h : request.headers) {
      if (HasControl(h.name) || h.name.empty() || h.name.find(':') != std::string::npos)
        return Fail(method, url, "invalid header field name");
      if (HasControl(h.value)) return Fail(method, url, "invalid header field value for \"" + h.name + "\"");
    }
    for (int redirects = 0;; ++redirects) {
      const bool with_auth = SameOrSubdomain(HostOf(url), first_host);
      CurlSlist headers;
      bool ok = headers.Add("Accept:") && headers.Add("Expect:") && headers.Add("Content-Type:");
      for (const Header& h : request.headers) {
        if (!with_auth && EqualAsciiNoCase(h.name, "Authorization")) continue;
        // "Name;" is curl's way to send a header with an empty value.
        ok = ok && headers.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
      }
      if (!ok) return Fail(method, url, "out of memory");
      Error err = Once(method, url, body, headers.list, head_cb, body_cb);
      if (err) return err;
      if (!redirect) return Error();
      if (redirects + 1 > options.max_redirects)
        return Fail(method, url, "stopped after " + std::to_string(options.max_redirects) + " redirects");
      std::string next;
      if (!ResolveLocation(url, *head.Find("Location"), &next))
        return Fail(method, url, "invalid redirect location");
      if (head.status == 301 || head.status == 302 || head.status == 303) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
      url = std::move(next);
    }
  }

  Error Once(const std::string& method, const std::string& url, const std::string& body, curl_slist* headers,
             const HeadCallback& head_cb, const BodyCallback& body_cb) {
    head = ResponseHead();
    head.url = url;
    in_headers = head_done = redirect = reading = stopped = false;
    on_head = &head_cb;
    on_body = &body_cb;
    error_buffer[0] = '\0';

    const std::string proxy = ProxyFor(url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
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
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_OK) {
      if (!head_done) return Fail(method, url, "no response");
      return Error();
    }
    if (stopped && rc == CURLE_WRITE_ERROR) return Error();
    std::string what = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') {
      std::string detail(error_buffer);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      if (detail != what) what += " (" + detail + ")";
    }
    if (head_done && reading) what = "reading body: " + what;
    return Fail(method, url, what);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  InitCurl();
  impl_->options = options;
  CURL* c = curl_easy_init();
  impl_->curl = c;
  if (c == nullptr) return;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error_buffer);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 10L);
  // Larger reads mean fewer hand-overs to a body consumer on another thread.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl_.get());
  if (options.insecure_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

Client::~Client() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

Error Client::Do(const Request& request, const HeadCallback& on_head, const BodyCallback& on_body) {
  if (impl_->curl == nullptr) return Error(request.method + " " + RedactUrl(request.url) + ": curl init failed");
  return impl_->Do(request, on_head, on_body);
}

Error Client::Fetch(const Request& request, ResponseHead* head, std::string* body) {
  body->clear();
  return Do(
      request,
      [&](const ResponseHead& h) {
        *head = h;
        return BodyAction::kRead;
      },
      [&](std::string_view piece) {
        body->append(piece);
        return true;
      });
}

}  // namespace sdsync::http
