// AWS Signature Version 4 (header form): canonical request, string to sign,
// signature and the Authorization header, over OpenSSL SHA-256 and HMAC.
// Internal to src/platform/aws (and its tests): the S3 job and the rest of
// the service use aws.h.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdsync::aws {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string HexLower(std::string_view bytes);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex);
// with keep_slash, '/' stays as it is.
std::string UriEncode(std::string_view raw, bool keep_slash);

struct SigningKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

struct SignInput {
  std::string method;
  std::string path;   // raw (not encoded) path bytes, starting with '/'
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  HeaderList headers;  // REQUIRES: holds host; every header listed here is signed
  std::string payload_hash;  // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
  std::string region;
  std::string service;
  std::time_t time = 0;
  bool normalize_path = false;  // generic services only, never S3
  bool content_sha256_header = false;  // add x-amz-content-sha256 (S3)
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header value
  HeaderList added_headers;   // x-amz-date, x-amz-security-token, x-amz-content-sha256 as needed
};

// Adds x-amz-date (unless present), the session token (signed) and, when
// asked, x-amz-content-sha256, then signs.
Signature SignV4(const SignInput& input, const SigningKeys& keys);

// "20150830T123600Z".
std::string AmzDate(std::time_t time);

}  // namespace sdsync::aws
