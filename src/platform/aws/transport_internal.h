// HTTP for this layer, on the service's one HTTP client: one-shot calls with
// a bounded body (STS, container and instance-metadata credentials), URL
// parts, and the texts of S3/STS errors.
// Internal to src/platform/aws (and its tests): the S3 job and the rest of
// the service use aws.h.
#pragma once

#include <string>
#include <vector>

#include "platform/aws/sigv4_internal.h"
#include "platform/http/http.h"
#include "platform/status/status.h"

namespace sdsync::aws {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  long connect_timeout_ms = 10000;
  long timeout_ms = 0;  // whole request; 0: none (streams); one-shot calls set one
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
// Redirects are not followed.
Result<HttpResponse> HttpCall(const HttpRequest& request);

// The client options of this layer's requests: no redirects followed (a
// signed request must not go elsewhere), and the stall limit.
http::Options ClientOptions(long connect_timeout_ms, long timeout_ms);

// The request as the HTTP client takes it.
http::Request ToHttp(const HttpRequest& request);

// Up to kMaxSmallBody bytes of body; the rest is left unread.
Result<std::string> ReadSmallBody(http::Body& body);

using UrlParts = http::UrlParts;

// http::SplitUrl: "invalid URL <url>: <why>" unless an absolute http(s) URL
// without user information.
Result<UrlParts> ParseUrl(std::string_view url);

// "Code: Message (HTTP 404, request id X)" from an S3 or STS XML error body;
// parts that are missing are left out. Each part the server wrote goes
// through http::ServerText with secrets.
std::string XmlErrorText(const std::string& body, long status, const std::string& header_request_id,
                         const std::vector<std::string>& secrets = {});

}  // namespace sdsync::aws
