// URL pieces the client's own rules need (proxy choice, the redirect rule),
// read leniently: any scheme, user information allowed, "" when the URL
// does not parse. Private to platform/http.
#pragma once

#include <string>
#include <string_view>

namespace sdsync::http::internal {

// The host in lower case, without brackets.
std::string HostOf(std::string_view url);
// The scheme in lower case.
std::string SchemeOf(std::string_view url);

}  // namespace sdsync::http::internal
