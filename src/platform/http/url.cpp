// URL helpers on curl's URL parser, the one that sends the requests:
// splitting, percent-encoding, redaction for the log, loopback hosts.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "platform/http/http.h"
#include "platform/http/url_internal.h"
#include "platform/text/ascii.h"

namespace sdsync::http {
namespace {

using text::LowerAscii;

// A part of an absolute URL through curl's URL API; empty on failure.
std::string UrlPart(std::string_view url, CURLUPart part) {
  CURLU* u = curl_url();
  std::string out;
  if (u == nullptr) return out;
  std::string s(url);
  // The flags let schemes unknown to curl parse too, and keep "." and ".." segments in the path.
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p != nullptr) out = p;
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

namespace internal {

std::string HostOf(std::string_view url) {
  std::string h = LowerAscii(UrlPart(url, CURLUPART_HOST));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string SchemeOf(std::string_view url) { return LowerAscii(UrlPart(url, CURLUPART_SCHEME)); }

}  // namespace internal

// A colon in host can only mean IPv6, so "::1" with port "8080" becomes "[::1]:8080".
std::string UrlParts::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<UrlParts> SplitUrl(std::string_view url, UserInfo user_info) {
  const std::string text(url);
  // Every failure goes through here, so that a password in the URL never reaches the error text.
  auto fail = [&](const std::string& why) {
    return Error(ErrorKind::kDecode, "invalid URL " + RedactUrl(text) + ": " + why);
  };
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("out of memory");
  // Tested before the parse, so "example.com/a" is reported as "no scheme" and not in curl's
  // words.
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
  // The parse above accepts any scheme, so the limit to http and https is set here.
  if (parts.scheme != "http" && parts.scheme != "https") return fail("scheme must be http or https");
  if (user_info == UserInfo::kRefused && !get(CURLUPART_USER).empty()) return fail("user information is not allowed");
  parts.host = get(CURLUPART_HOST);
  if (parts.host.size() >= 2 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (parts.host.empty()) return fail("no host");
  parts.port = get(CURLUPART_PORT);
  parts.path = get(CURLUPART_PATH);
  if (parts.path.empty()) parts.path.push_back('/');
  return parts;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A '%' is encoded as well: pass raw text
// only, since "%20" would turn into "%2520".
std::string PercentEncode(std::string_view raw, Encoding rules) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    // Unsigned, because a negative char from 0x80 up would make the shift below index outside
    // kHex.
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

bool IsLoopbackHost(std::string_view host_text) {
  const std::string host = LowerAscii(host_text);
  // ".localhost" is 10 characters long, so the size test demands a label before it.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  // Drops a zone such as "%lo", which inet_pton does not accept; without a '%' the whole host is
  // kept.
  std::string h6 = host.substr(0, host.find('%'));
  in6_addr a6;
  if (inet_pton(AF_INET6, h6.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // A mapped address carries its IPv4 octets in bytes 12 to 15, so byte 12 is the 127 of
    // ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace sdsync::http
