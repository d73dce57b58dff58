// libcurl underneath this layer. Streams run curl on their own thread; the
// body callback blocks while the reader lags, which holds the connection back
// through TCP flow control instead of buffering the whole answer.
#include "platform/aws/transport.h"

#include <curl/curl.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/http/http.h"

namespace sdsync::aws {
namespace {

constexpr size_t kQueueLimit = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Options shared by one-shot and streamed requests.
void Setup(CURL* curl, const HttpRequest& r, CurlSlist* headers, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, r.connect_timeout_ms);
  if (r.timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::string proxy = http::ProxyFor(r.url);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, http::ProcessProxySettings().no_proxy.c_str());
  if (r.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
  }
  bool has_type = false;
  for (const auto& [k, v] : r.headers) {
    headers->Add(k + ": " + v);
    if (Lower(k) == "content-type") has_type = true;
  }
  headers->Add("Expect:");
  headers->Add("Accept:");
  if (!has_type) headers->Add("Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers->list);
}

std::string CurlErrorText(CURLcode code, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// Collects status and headers; returns true when a blank line ends a final
// (non-1xx) head.
bool HeaderLine(std::string_view line, long* status, HeaderList* headers) {
  line = Trim(line);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    size_t sp = line.find(' ');
    *status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return false;
  }
  if (line.empty()) return *status >= 200;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return false;
}

}  // namespace

std::string HttpResponse::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return "";
}

Result<HttpResponse> HttpCall(const HttpRequest& request) {
  http::InitCurl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {{}, Error("HTTP: cannot create a curl handle")};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlSlist headers;
  Setup(curl.get(), request, &headers, errbuf);
  struct Sink {
    long status = 0;
    HeaderList headers;
    std::string body;
  } sink;
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* p) -> size_t {
    auto* k = static_cast<Sink*>(p);
    HeaderLine(std::string_view(d, s * n), &k->status, &k->headers);
    return s * n;
  });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* p) -> size_t {
    auto* k = static_cast<Sink*>(p);
    size_t take = std::min(s * n, kMaxSmallBody - std::min(kMaxSmallBody, k->body.size()));
    k->body.append(d, take);
    return s * n;
  });
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return {{}, Error(CurlErrorText(rc, errbuf))};
  HttpResponse resp;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &resp.status);
  resp.headers = std::move(sink.headers);
  resp.body = std::move(sink.body);
  return {std::move(resp), Error()};
}

StreamTransfer::StreamTransfer(HttpRequest request) : request_(std::move(request)) {
  http::InitCurl();
  thread_ = std::thread([this] { Run(); });
}

StreamTransfer::~StreamTransfer() {
  Abort();
  if (thread_.joinable()) thread_.join();
}

void StreamTransfer::Run() {
  std::string error;
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "HTTP: cannot create a curl handle";
  } else {
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlSlist headers;
    Setup(curl, request_, &headers, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &StreamTransfer::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &StreamTransfer::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StreamTransfer::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024);
    // A stalled answer fails instead of hanging the run.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 300L);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) error = CurlErrorText(rc, errbuf);
    curl_easy_cleanup(curl);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!aborted_) transport_error_ = error;
  done_ = true;
  cv_.notify_all();
}

size_t StreamTransfer::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<StreamTransfer*>(p);
  std::lock_guard<std::mutex> lock(self->mu_);
  bool final_head = HeaderLine(std::string_view(data, size * n), &self->status_, &self->headers_);
  if (final_head) {
    self->headers_done_ = true;
    self->cv_.notify_all();
  }
  return size * n;
}

size_t StreamTransfer::OnBody(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<StreamTransfer*>(p);
  size_t len = size * n;
  std::unique_lock<std::mutex> lock(self->mu_);
  if (self->status_ != 200) {
    size_t take = std::min(len, kMaxSmallBody - std::min(kMaxSmallBody, self->error_body_.size()));
    self->error_body_.append(data, take);
    return len;
  }
  self->cv_.wait(lock, [self] { return self->aborted_ || self->queued_ < kQueueLimit; });
  if (self->aborted_) return 0;
  self->queue_.emplace_back(data, len);
  self->queued_ += len;
  self->cv_.notify_all();
  return len;
}

int StreamTransfer::OnProgress(void* p, long long, long long, long long, long long) {
  auto* self = static_cast<StreamTransfer*>(p);
  std::lock_guard<std::mutex> lock(self->mu_);
  return self->aborted_ ? 1 : 0;
}

long StreamTransfer::WaitHeaders() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return headers_done_ || done_; });
  return headers_done_ ? status_ : 0;
}

bool StreamTransfer::Read(std::string* chunk) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return aborted_ || !queue_.empty() || done_; });
  if (aborted_ || queue_.empty()) return false;
  *chunk = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= chunk->size();
  cv_.notify_all();
  return true;
}

std::string StreamTransfer::ErrorBody() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  return error_body_;
}

std::string StreamTransfer::TransportError() {
  std::lock_guard<std::mutex> lock(mu_);
  return transport_error_;
}

void StreamTransfer::Abort() {
  std::unique_lock<std::mutex> lock(mu_);
  aborted_ = true;
  cv_.notify_all();
  // curl notices within its progress interval and closes the connection.
  cv_.wait(lock, [this] { return done_; });
}

}  // namespace sdsync::aws

namespace sdsync::aws {

std::string UrlParts::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<UrlParts> ParseUrl(std::string_view url) {
  UrlParts u;
  size_t p = url.find("://");
  if (p == std::string_view::npos) return {{}, Error("invalid URL " + std::string(url) + ": no scheme")};
  u.scheme = Lower(url.substr(0, p));
  if (u.scheme != "http" && u.scheme != "https")
    return {{}, Error("invalid URL " + std::string(url) + ": scheme must be http or https")};
  std::string_view rest = url.substr(p + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view tail = rest.substr(slash);
    u.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  if (auth.find('@') != std::string_view::npos)
    return {{}, Error("invalid URL " + std::string(url) + ": user information is not allowed")};
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return {{}, Error("invalid URL " + std::string(url) + ": bad IPv6 host")};
    u.host = std::string(auth.substr(1, close - 1));
    auth.remove_prefix(close + 1);
    if (!auth.empty() && auth.front() == ':') u.port = std::string(auth.substr(1));
  } else {
    size_t colon = auth.find(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(auth.substr(colon + 1));
  }
  if (u.host.empty()) return {{}, Error("invalid URL " + std::string(url) + ": no host")};
  for (char c : u.port)
    if (c < '0' || c > '9') return {{}, Error("invalid URL " + std::string(url) + ": bad port")};
  return {std::move(u), Error()};
}

bool IsIpAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace sdsync::aws

namespace sdsync::aws {

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "***");
  }
  return text;
}

// Code, message and request id of an S3 or STS XML error body.
std::string XmlErrorText(const std::string& body, long status, const std::string& header_request_id) {
  pugi::xml_document doc;
  std::string code, message, request_id = header_request_id;
  if (doc.load_buffer(body.data(), body.size())) {
    auto find = [&](const char* name) { return std::string(doc.find_node([&](pugi::xml_node n) {
                                                 return std::string_view(n.name()) == name; }).child_value()); };
    code = find("Code");
    message = find("Message");
    if (request_id.empty()) request_id = find("RequestId");
  }
  std::string out;
  if (!code.empty()) out += code;
  if (!message.empty()) out += (out.empty() ? "" : ": ") + message;
  if (out.empty()) {
    out = "HTTP " + std::to_string(status);
    return request_id.empty() ? out : out + " (request id " + request_id + ")";
  }
  out += " (HTTP " + std::to_string(status);
  if (!request_id.empty()) out += ", request id " + request_id;
  return out + ")";
}

}  // namespace sdsync::aws
