// HTTP over libcurl for this layer: one-shot calls with a bounded body (STS,
// container and instance-metadata credentials) and streamed transfers whose
// body is handed over through a bounded queue (S3 Select).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/aws/sigv4.h"
#include "platform/status/status.h"

namespace sdsync::aws {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  long connect_timeout_ms = 10000;
  long timeout_ms = 0;  // 0: none (streams); one-shot calls set one
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names in lower case
  std::string body;
  std::string Header(std::string_view lower_name) const;
};

// Bodies above this are cut; credential and error answers are small.
inline constexpr size_t kMaxSmallBody = 1 << 20;

// A connection-level failure (no HTTP answer) is an error; any status is not.
Result<HttpResponse> HttpCall(const HttpRequest& request);

// One streamed request on its own thread. The status and headers are known
// once WaitHeaders returns; the body of a 200 answer then arrives through
// Read, the writer waiting while more than a bounded amount is queued.
class StreamTransfer {
 public:
  explicit StreamTransfer(HttpRequest request);
  ~StreamTransfer();
  StreamTransfer(const StreamTransfer&) = delete;
  StreamTransfer& operator=(const StreamTransfer&) = delete;

  // Waits until the final headers arrived or the transfer ended. Returns the
  // status (0 when the connection failed before any answer).
  long WaitHeaders();
  // Next piece of a 200 body; false at its end (or after Abort).
  bool Read(std::string* chunk);
  // For answers other than 200: waits for the end and returns the body
  // (bounded).
  std::string ErrorBody();
  const HeaderList& headers() const { return headers_; }  // valid after WaitHeaders
  // Empty when the transfer ended cleanly (valid once Read returned false).
  std::string TransportError();
  // Stops the transfer and waits until its connection is released.
  void Abort();

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static int OnProgress(void* self, long long, long long, long long, long long);
  void Run();

  HttpRequest request_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool headers_done_ = false;
  bool done_ = false;
  bool aborted_ = false;
  long status_ = 0;
  HeaderList headers_;
  std::string error_body_;
  std::string transport_error_;
  std::thread thread_;
};

}  // namespace sdsync::aws

namespace sdsync::aws {

// The parts of an absolute http(s) URL this layer needs.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // empty: the scheme's default
  std::string path;    // as written, "" when absent
  // host[:port] with brackets around IPv6, as the Host header carries it.
  std::string Authority() const;
};

Result<UrlParts> ParseUrl(std::string_view url);

// True for literal IPv4 or IPv6 addresses.
bool IsIpAddress(std::string_view host);

}  // namespace sdsync::aws

namespace sdsync::aws {

// text with every secret of at least 4 bytes replaced by "***".
std::string Scrub(std::string text, const std::vector<std::string>& secrets);

// "Code: Message (HTTP 404, request id X)" from an S3 or STS XML error body;
// parts that are missing are left out.
std::string XmlErrorText(const std::string& body, long status, const std::string& header_request_id);

}  // namespace sdsync::aws
