// Proxy choice: the settings read once from the environment, the proxy per
// URL by scheme, loopback always direct (no_proxy itself is curl's).
#include <string>

#include "platform/env/env.h"
#include "platform/http/http.h"
#include "platform/http/url_internal.h"

namespace sdsync::http {
namespace {

std::string FirstSet(std::string_view upper, std::string_view lower) {
  std::string_view v = env::Lookup(upper);
  if (v.empty()) v = env::Lookup(lower);
  return std::string(v);
}

}  // namespace

ProxySettings ReadProxySettings() {
  return {FirstSet("HTTPS_PROXY", "https_proxy"), FirstSet("HTTP_PROXY", "http_proxy"),
          FirstSet("NO_PROXY", "no_proxy")};
}

const ProxySettings& ProcessProxySettings() {
  static const ProxySettings settings = ReadProxySettings();
  return settings;
}

std::string ProxyFor(std::string_view url, const ProxySettings& settings) {
  const std::string scheme = internal::SchemeOf(url);
  if (IsLoopbackHost(internal::HostOf(url))) return "";
  if (scheme == "https") return settings.https;
  if (scheme == "http") return settings.http;
  return "";
}

std::string ProxyFor(std::string_view url) { return ProxyFor(url, ProcessProxySettings()); }

}  // namespace sdsync::http
