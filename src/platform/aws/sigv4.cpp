// AWS Signature Version 4 in header form. S3 takes the path as it stands
// (no dot-segment or slash normalisation) and signs the payload hash header.
#include "platform/aws/sigv4_internal.h"

#include "platform/http/http.h"
#include "platform/text/ascii.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cassert>
#include <cctype>

namespace sdsync::aws {

// Computes a request signature from a description of the request and a set of keys, without
// sending anything. SignV4 first settles the full header list, then builds the canonical request,
// hashes it into the string to sign, and signs that with a key derived by chained HMACs. The
// helpers supply the hex, hashing, encoding, date and normalising steps and keep no state between
// calls. The caller has to send the returned added headers along with the authorization value,
// because they are part of what was signed.
std::string HexLower(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Without the unsigned cast, a byte above 0x7f could be negative and index outside the table.
    // 0xaf gives 10 and 15, so "af".
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexLower(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// The result is raw bytes and may hold zeros, so its length travels with it; SignV4 feeds it
// straight back in as the next key.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string UriEncode(std::string_view raw, bool keep_slash) {
  return http::PercentEncode(raw, keep_slash ? http::Encoding::kPath : http::Encoding::kComponent);
}

std::string AmzDate(std::time_t time) {
  std::tm tm{};
  gmtime_r(&time, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace {

using text::LowerAscii;

// Trims both ends and collapses inner runs of blanks to one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written when the next visible character arrives, which drops leading and trailing
    // runs: "  a   b " becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// RFC 3986 dot-segment removal plus collapsing of empty segments.
std::string NormalizePath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped. "/a//b/./c/../d" ends as
      // "/a/b/d".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) out.append("/").append(s);
  // A path ending in a dot segment names a directory, so "/a/b/.." becomes "/a/", not "/a".
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  if (out.empty() || trailing) out += '/';
  return out;
}

bool HasHeader(const HeaderList& h, std::string_view lower_name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& p) { return LowerAscii(p.first) == lower_name; });
}

}  // namespace

Signature SignV4(const SignInput& in, const SigningKeys& keys) {
  Signature sig;
  assert(HasHeader(in.headers, "host"));  // SigV4 signs the host; without it no signature verifies
  HeaderList headers = in.headers;
  if (!HasHeader(headers, "x-amz-date")) sig.added_headers.emplace_back("x-amz-date", AmzDate(in.time));
  if (!keys.session_token.empty() && !HasHeader(headers, "x-amz-security-token"))
    sig.added_headers.emplace_back("x-amz-security-token", keys.session_token);
  if (in.content_sha256_header && !HasHeader(headers, "x-amz-content-sha256"))
    sig.added_headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  headers.insert(headers.end(), sig.added_headers.begin(), sig.added_headers.end());

  std::string path = in.normalize_path ? NormalizePath(in.path) : in.path;
  if (path.empty()) path = "/";

  std::vector<std::pair<std::string, std::string>> query;
  // Encoding comes before sorting because the order is defined on encoded bytes: "a/b" sorts after
  // "a-b" when raw, but as "a%2Fb" it sorts before it.
  for (const auto& [k, v] : in.query) query.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query.append(k).append("=").append(v);
  }

  // Same-named headers join with commas in the order given.
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [k, v] : headers) {
    std::string name = LowerAscii(k);
    std::string value = CanonicalValue(v);
    auto it = std::find_if(canon.begin(), canon.end(), [&](const auto& p) { return p.first == name; });
    if (it != canon.end()) {
      it->second.append(",").append(value);
    } else {
      canon.emplace_back(std::move(name), std::move(value));
    }
  }
  std::stable_sort(canon.begin(), canon.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : canon) {
    canonical_headers.append(k).append(":").append(v).append("\n");
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }

  // canonical_headers already ends in a newline, so the one added here makes the blank line that
  // the format requires. path is encoded once, from raw bytes: a "%20" already in it would become
  // "%2520".
  sig.canonical_request = in.method + "\n" + UriEncode(path, true) + "\n" + canonical_query + "\n" +
                          canonical_headers + "\n" + signed_headers + "\n" + in.payload_hash;

  // A date header supplied by the caller wins over in.time, so the signed header, the string to
  // sign and the scope agree on one moment.
  std::string amz_date = AmzDate(in.time);
  for (const auto& [k, v] : headers)
    if (LowerAscii(k) == "x-amz-date") amz_date = v;
  std::string day = amz_date.substr(0, 8);
  std::string scope = day + "/" + in.region + "/" + in.service + "/aws4_request";
  sig.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(sig.canonical_request);

  // Each HMAC output keys the next, in the fixed order day, region, service, terminator, so the
  // final key fits one scope. The intermediate keys stay raw; hex is applied just to the final
  // signature.
  std::string k = HmacSha256("AWS4" + keys.secret_access_key, day);
  k = HmacSha256(k, in.region);
  k = HmacSha256(k, in.service);
  k = HmacSha256(k, "aws4_request");
  sig.signature = HexLower(HmacSha256(k, sig.string_to_sign));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + keys.access_key_id + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + sig.signature;
  return sig;
}

}  // namespace sdsync::aws
