// S3 request details below the public interface: the endpoint and path of an
// object and the signed request with retries that SelectObjectContent and
// GetObject share (s3_request.cpp), and the SelectObjectContent request body
// (s3select.cpp).
// Internal to src/platform/aws (and its tests): the S3 job and the rest of
// the service use aws.h.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/aws/aws.h"
#include "platform/aws/credentials_internal.h"
#include "platform/http/http.h"
#include "platform/status/status.h"

namespace sdsync::aws {

struct ObjectLocation {
  std::string url;        // scheme://authority + encoded path (no query)
  std::string authority;  // the Host header
  std::string path;       // raw path: "/<key>" or "/<bucket>/<key>"
};

// Virtual-hosted https://<bucket>.s3.<region>.amazonaws.com by default;
// path-style when the bucket is no DNS name (or has dots under https), when
// the endpoint host is an IP address or localhost, or when configured.
Result<ObjectLocation> LocateObject(const S3Client& client, const std::string& bucket, const std::string& key);

// The request XML; control bytes in delimiters are written as character
// references so that no XML parser turns CR into LF on the way.
std::string SelectRequestXml(const SelectRequest& request);

// Virtual-hosted addressing is possible for this bucket name.
bool IsDnsCompatibleBucket(const std::string& bucket);

// One S3 request on an object, as SendS3Request signs and sends it.
struct S3Call {
  std::string what;    // "S3 <Operation> s3://<bucket>/<key>", the head of every error text
  std::string method;  // "GET", "POST"
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values, in URL order
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

// A 200 answer, its body not read yet.
struct S3Response {
  std::unique_ptr<http::Client> client;  // the connection's own
  std::unique_ptr<http::Body> body;      // declared after client, so destroyed first
  std::vector<std::string> secrets;  // of the signing keys, for scrubbing later errors
};

// Signs (SigV4, credentials fetched per attempt) and sends call for bucket
// and key, retrying in the SDKs' standard mode (connection failures, 5xx,
// 429, throttling codes) until a 200 head arrives. Any other answer is an
// error "<what>: Code: Message (HTTP n, request id x)", secrets scrubbed.
Result<S3Response> SendS3Request(const S3Client& client, const std::string& bucket, const std::string& key,
                                 const S3Call& call);

// Loads the configuration from a given environment; LoadDefaultConfig()
// passes the process environment.
Result<AwsConfig> LoadConfig(const Environment& env);

}  // namespace sdsync::aws
