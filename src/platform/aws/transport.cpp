// This layer's requests on the HTTP client: the request and response shapes
// the credential code and S3 Select use, and their error texts.
#include "platform/aws/transport_internal.h"

#include <pugixml.hpp>

#include <algorithm>
#include <memory>

#include "platform/text/ascii.h"

namespace sdsync::aws {

// Carries one request through the HTTP client and returns status, headers and a size-capped body
// in memory. HttpCall converts the request with ToHttp, opens it, stores header names in lower
// case and drains the body through ReadSmallBody. Header compares names exactly and returns the
// first match, so it depends on that lowercasing and on a lower-case argument. XmlErrorText works
// apart from this path, on a body already read.
std::string HttpResponse::Header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return "";
}

http::Options ClientOptions(long connect_timeout_ms, long timeout_ms) {
  http::Options o;
  o.max_redirects = 0;
  o.connect_timeout_ms = connect_timeout_ms;
  o.timeout_ms = timeout_ms;
  o.stall_seconds = 300;
  return o;
}

http::Request ToHttp(const HttpRequest& request) {
  http::Request r;
  r.method = request.method;
  r.url = request.url;
  r.body = request.body;
  r.timeout_ms = request.timeout_ms;
  for (const auto& [k, v] : request.headers) r.headers.push_back({k, v});
  return r;
}

Result<std::string> ReadSmallBody(http::Body& body) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < kMaxSmallBody) {
    // Each read asks for no more than the room left under the cap, so out cannot pass
    // kMaxSmallBody. A longer body is cut there without an error.
    Result<size_t> got = body.Read(buf, std::min(sizeof buf, kMaxSmallBody - out.size()));
    if (!got.ok()) return {std::move(out), std::move(got.error)};  // both: what came is still told
    if (got.value == 0) break;
    out.append(buf, got.value);
  }
  return out;
}

Result<HttpResponse> HttpCall(const HttpRequest& request) {
  http::Client client(ClientOptions(request.connect_timeout_ms, request.timeout_ms));
  Result<std::unique_ptr<http::Body>> opened = client.Open(ToHttp(request));
  if (!opened.ok()) return opened.error;
  HttpResponse resp;
  const http::ResponseHead& head = opened.value->head();
  resp.status = head.status;
  for (const http::Header& h : head.headers) resp.headers.emplace_back(text::LowerAscii(h.name), h.value);
  Result<std::string> body = ReadSmallBody(*opened.value);
  // A failure midway drops the status and the partial body, so a caller gets either an answer or
  // an error, not a mixture.
  if (!body.ok()) return body.error;
  resp.body = std::move(body.value);
  return resp;
}

Result<UrlParts> ParseUrl(std::string_view url) { return http::SplitUrl(url); }

}  // namespace sdsync::aws

namespace sdsync::aws {

// Code, message and request id of an S3 or STS XML error body.
std::string XmlErrorText(const std::string& body, long status, const std::string& header_request_id,
                         const std::vector<std::string>& secrets) {
  pugi::xml_document doc;
  std::string code, message, request_id = header_request_id;
  // A body that is not XML leaves code and message empty and ends in the plain HTTP text below.
  if (doc.load_buffer(body.data(), body.size())) {
    auto find = [&](const char* name) { return std::string(doc.find_node([&](pugi::xml_node n) {
                                                 return std::string_view(n.name()) == name; }).child_value()); };
    code = find("Code");
    message = find("Message");
    // The id from the response header takes precedence; the body is searched only when the header
    // gave none.
    if (request_id.empty()) request_id = find("RequestId");
  }
  code = http::ServerText(code, secrets);
  message = http::ServerText(message, secrets);
  request_id = http::ServerText(request_id, secrets);
  std::string out;
  if (!code.empty()) out += code;
  if (!message.empty()) out += (out.empty() ? "" : ": ") + message;
  // With neither code nor message the status leads, as in "HTTP 503 (request id X)"; otherwise it
  // follows in the parentheses.
  if (out.empty()) {
    out = "HTTP " + std::to_string(status);
    return request_id.empty() ? out : out + " (request id " + request_id + ")";
  }
  out += " (HTTP " + std::to_string(status);
  if (!request_id.empty()) out += ", request id " + request_id;
  return out + ")";
}

}  // namespace sdsync::aws
