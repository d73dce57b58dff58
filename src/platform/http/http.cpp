// The libcurl side of the HTTP client: one easy handle in one multi handle
// per Client (the multi's connection cache gives reuse), driven on the
// caller's thread; redirects walked by hand so Authorization is sent only
// where it may go; the body copied straight into the reader's buffer.
#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/http/url_internal.h"
#include "platform/text/ascii.h"

namespace sdsync::http {
namespace {

using text::EqualFoldAscii;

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

const std::string* ResponseHead::Find(std::string_view name) const {
  for (const Header& h : headers)
    if (EqualFoldAscii(h.name, name)) return &h.value;
  return nullptr;
}

bool AuthorizationFollows(std::string_view first_url, std::string_view url) {
  if (!SameOrSubdomain(internal::HostOf(url), internal::HostOf(first_url))) return false;
  return !(internal::SchemeOf(first_url) == "https" && internal::SchemeOf(url) != "https");
}

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {

// Owned by one Client and used only on the thread that owns it.
struct Transfer {
  Options options;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  char error_buffer[CURL_ERROR_SIZE];

  // The request in flight; curl points into these until it is detached.
  std::string method, url, body;
  std::string first_url;  // before redirects: the Authorization rule's reference
  std::vector<Header> request_headers;
  int redirects = 0;
  CurlSlist headers;
  bool attached = false;
  bool sent = false;  // the head of the current hop has left
  Error send_error;   // a failure of Send, for Receive to report

  ResponseHead head;
  bool in_headers = false;
  bool head_done = false;
  bool redirect = false;  // the response is a redirect we follow
  bool done = false;
  CURLcode result = CURLE_OK;
  // The whole-request limit of the request in flight, over all its hops.
  long limit_ms = 0;
  std::chrono::steady_clock::time_point started;
  std::string multi_error;
  // Counts the requests made, so a Body knows whether it is still current.
  unsigned long requests = 0;
  int bodies = 0;  // Body objects alive

  // The reader's buffer during a Read; what did not fit waits in spill.
  char* target = nullptr;
  size_t target_size = 0;
  size_t got = 0;
  std::string spill;
  size_t spill_at = 0;
  bool paused = false;

  // Told of the request's head going out (CURLINFO_HEADER_OUT); the rest
  // of curl's trace is dropped.
  static int OnTrace(CURL*, curl_infotype type, char*, size_t, void* self) {
    if (type == CURLINFO_HEADER_OUT) static_cast<Transfer*>(self)->sent = true;
    return 0;
  }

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

  Error Fail(ErrorKind kind, const std::string& what) const {
    return Error(kind, method + " " + RedactUrl(url) + ": " + what);
  }

  long ElapsedMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count());
  }

  Error TimedOut() const {
    std::string secs = std::to_string(limit_ms / 1000);
    if (limit_ms % 1000 != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(limit_ms) / 1000.0);
      secs = buf;
    }
    return Fail(ErrorKind::kTimedOut, "timed out after " + secs + " s");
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
    if (mc != CURLM_OK) return Fail(ErrorKind::kIo, curl_multi_strerror(mc));
    attached = true;
    return Ok();
  }

  // Runs the transfer on this thread until until() holds or it ends.
  template <class Until>
  void Drive(const Until& until) {
    while (!done && !until()) {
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
      // Woken by the socket, or after a second for curl's timers
      // (the stall limit among them).
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // How an ended transfer ended: no error, or the text for the log.
  Error Outcome() const {
    if (!multi_error.empty()) return Fail(ErrorKind::kNoResponse, multi_error);
    if (result == CURLE_OK) return head_done ? Ok() : Fail(ErrorKind::kNoResponse, "no response");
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
    return Fail(ErrorKind::kNoResponse, what);
  }

  Result<size_t> Read(char* buf, size_t n) {
    // With n == 0 the transfer would pause for good: 0 is the end of the body.
    assert(n > 0);
    if (n == 0) return size_t{0};
    if (spill_at < spill.size()) {
      const size_t take = std::min(n, spill.size() - spill_at);
      std::memcpy(buf, spill.data() + spill_at, take);
      spill_at += take;
      return take;
    }
    target = buf;
    target_size = n;
    got = 0;
    if (paused && !done) {
      paused = false;
      curl_easy_pause(curl, CURLPAUSE_CONT);  // may hand over the held bytes at once
    }
    Drive([this] { return got > 0; });
    target = nullptr;
    if (got > 0) return got;
    if (Error end = Outcome()) return end;
    return size_t{0};
  }

  // Starts request and runs it until its head has left (or an answer or a
  // failure came first); what happens next is Receive's to report.
  void Send(const Request& request) {
    // A body still alive would read, and on destruction detach, this request.
    assert(bodies == 0);
    Detach();  // an unread answer goes with its connection
    ++requests;
    method = request.method.empty() ? "GET" : request.method;
    url = request.url;
    first_url = url;
    body = request.body;
    request_headers = request.headers;
    redirects = 0;
    limit_ms = request.timeout_ms > 0 ? request.timeout_ms : options.timeout_ms;
    started = request.since == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now()
                                                                       : request.since;
    send_error = Ok();
    if (curl == nullptr || multi == nullptr) return void(send_error = Fail(ErrorKind::kIo, "curl init failed"));
    for (const Header& h : request_headers) {
      if (HasControl(h.name) || h.name.empty() || h.name.find(':') != std::string::npos)
        return void(send_error = Fail(ErrorKind::kRefused, "invalid header field name"));
      if (HasControl(h.value))
        return void(send_error = Fail(ErrorKind::kRefused, "invalid header field value for \"" + h.name + "\""));
    }
    send_error = StartHop();
    if (!send_error) Drive([this] { return sent || head_done; });
  }

  // One hop of the request: its headers (Authorization where it may go), then Start.
  Error StartHop() {
    const bool with_auth = AuthorizationFollows(first_url, url);
    bool ok = headers.Add("Accept:") && headers.Add("Expect:") && headers.Add("Content-Type:");
    for (const Header& h : request_headers) {
      if (!with_auth && EqualFoldAscii(h.name, "Authorization")) continue;
      // "Name;" is curl's way to send a header with an empty value.
      ok = ok && headers.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!ok) {
      headers.Clear();
      return Fail(ErrorKind::kIo, "out of memory");
    }
    sent = false;
    if (Error e = Start()) {
      headers.Clear();
      return e;
    }
    return Ok();
  }

  // Waits for the final head of the request Send started, following redirects.
  Result<std::unique_ptr<Body>> Receive() {
    auto fail = [](Error e) { return Result<std::unique_ptr<Body>>(std::move(e)); };
    if (send_error) return fail(std::exchange(send_error, Ok()));
    for (;; ++redirects) {
      Drive([this] { return head_done; });
      if (!head_done) {
        Error e = Outcome();
        Detach();
        return fail(std::move(e));
      }
      if (!redirect) return std::unique_ptr<Body>(new Body(this, requests));
      Drive([] { return false; });  // the redirect's own body is dropped
      if (Error e = Outcome()) return fail(std::move(e));
      Detach();
      if (redirects + 1 > options.max_redirects)
        return fail(Fail(ErrorKind::kRefused, "stopped after " + std::to_string(options.max_redirects) + " redirects"));
      std::string next;
      if (!ResolveLocation(url, *head.Find("Location"), &next))
        return fail(Fail(ErrorKind::kDecode, "invalid redirect location"));
      if (head.status == 301 || head.status == 302 || head.status == 303) {
        if (method != "HEAD") method = "GET";
        body.clear();
      }
      url = std::move(next);
      if (Error e = StartHop()) return fail(std::move(e));
    }
  }
};

}  // namespace detail

Body::Body(detail::Transfer* transfer, unsigned long request) : transfer_(transfer), request_(request) {
  ++transfer_->bodies;
}

Body::~Body() {
  --transfer_->bodies;
  if (request_ == transfer_->requests) transfer_->Detach();
}

const ResponseHead& Body::head() const {
  assert(request_ == transfer_->requests);
  return transfer_->head;
}

Result<size_t> Body::Read(char* buf, size_t n) {
  // REQUIRES: this body's request is the client's last one: a later
  // request reuses the handle and its buffers.
  assert(request_ == transfer_->requests);
  return transfer_->Read(buf, n);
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
  // The trace is how Send learns that a request has left.
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &detail::Transfer::OnTrace);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  if (options.insecure_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

Client::~Client() {
  // A Body outliving its client would reach into freed handles.
  assert(impl_->bodies == 0);
  impl_->Detach();
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
}

Result<std::unique_ptr<Body>> Client::Open(const Request& request) {
  impl_->Send(request);
  return impl_->Receive();
}

void Client::Send(const Request& request) { impl_->Send(request); }

Result<std::unique_ptr<Body>> Client::Receive() { return impl_->Receive(); }

}  // namespace sdsync::http
