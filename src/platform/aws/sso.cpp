// IAM Identity Center (SSO) profiles: the token "aws sso login" caches under
// ~/.aws/sso/cache, renewed with its refresh token (sso_session form only),
// exchanged at the portal for role credentials.
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/aws/credentials_internal.h"
#include "platform/aws/transport_internal.h"
#include "platform/http/http.h"
#include "platform/io/read_file.h"

namespace sdsync::aws {
namespace {

// Turns an SSO profile into temporary role credentials using the token cached on disk.
// SsoCredentials resolves the settings, reads the cache file named by SsoCachePath, renews a token
// that is close to expiry if the profile form allows it, and then asks the portal for credentials,
// which SsoRoleCredentials decodes. The parsed JSON document is the state these steps share:
// Refresh updates it in memory, StoreCache writes it out, and the token is read from it
// afterwards. Renewal is best effort, so a failed refresh or write does not by itself end the
// call.
std::string Sha1Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Missing members, values of another type and non-objects all give "", so callers need one
// emptiness check. IsObject has to come first, because RapidJSON's HasMember requires an object.
std::string Str(const rapidjson::Value& v, const char* name) {
  return v.IsObject() && v.HasMember(name) && v[name].IsString() ? v[name].GetString() : "";
}

std::string IsoTime(TimePoint t) {
  const auto secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Writes the renewed token back as the AWS tools do, so the next reader
// (and the next run) finds the rotated refresh token. The file holds the
// refresh token and the client secret: it is 0600 from its creation, and
// whatever lies at the temporary name (a file left by a crash, a planted
// link) is removed, never written through.
void StoreCache(const std::string& path, const rapidjson::Document& doc) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  doc.Accept(w);
  // Sits next to the target so that the rename stays within one file system and replaces the cache
  // file in one step.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* at = buf.GetString();
  size_t left = buf.GetSize();
  bool ok = true;
  // write may take fewer bytes than asked, so at and left advance by what it took; an interrupted
  // call is repeated from the same place.
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  // close can report a write error that write did not, so its result counts before the rename. On
  // failure the old cache file stays as it was.
  if (::close(fd) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// A renewed token's lifetime past this is refused: its expiry must stay a
// four-digit year.
constexpr std::chrono::seconds kMaxTokenLifetime = std::chrono::years(100);

// Renews the cached token through the OIDC CreateToken call and returns its
// expiry; nullopt leaves *doc unchanged.
std::optional<TimePoint> Refresh(const ChainSettings& s, const std::string& region, rapidjson::Document* doc) {
  std::string client_id = Str(*doc, "clientId"), client_secret = Str(*doc, "clientSecret");
  std::string refresh = Str(*doc, "refreshToken");
  if (client_id.empty() || client_secret.empty() || refresh.empty()) return std::nullopt;
  // A registration time that is absent or unreadable does not block the attempt; one that has
  // passed does.
  if (auto reg = ParseIsoTime(Str(*doc, "registrationExpiresAt")); reg && *reg <= Now()) return std::nullopt;
  std::string endpoint = ConfiguredEndpoint(s, "sso_oidc");
  if (endpoint.empty()) endpoint = "https://oidc." + region + ".amazonaws.com";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  rapidjson::StringBuffer body;
  {
    rapidjson::Writer<rapidjson::StringBuffer> w(body);
    w.StartObject();
    w.Key("clientId");
    w.String(client_id.c_str());
    w.Key("clientSecret");
    w.String(client_secret.c_str());
    w.Key("grantType");
    w.String("refresh_token");
    w.Key("refreshToken");
    w.String(refresh.c_str());
    w.EndObject();
  }
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint + "/token";
  req.body = body.GetString();
  req.headers = {{"Content-Type", "application/json"}};
  req.connect_timeout_ms = 5000;
  req.timeout_ms = 30000;
  auto resp = HttpCall(req);
  if (!resp.ok() || resp.value.status != 200) return std::nullopt;
  rapidjson::Document answer;
  if (ParseBoundedJson(resp.value.body, &answer)) return std::nullopt;
  std::string token = Str(answer, "accessToken");
  // The order of the tests matters: a non-empty token proves that answer is an object, which
  // HasMember needs.
  if (answer.HasParseError() || token.empty() || !answer.HasMember("expiresIn") || !answer["expiresIn"].IsInt64())
    return std::nullopt;
  const std::chrono::seconds lifetime(answer["expiresIn"].GetInt64());
  // Checked before the addition below, so a huge expiresIn cannot overflow the time. Zero passes
  // here and is caught by the expiry check in SsoCredentials.
  if (lifetime.count() < 0 || lifetime > kMaxTokenLifetime) return std::nullopt;
  const TimePoint expires = Now() + lifetime;
  auto& alloc = doc->GetAllocator();
  auto set = [&](const char* name, const std::string& value) {
    // AddMember does not replace an existing name, so the old member goes first. Names and values
    // are copied with the document's allocator, as the local strings end before the document does.
    if (doc->HasMember(name)) doc->RemoveMember(name);
    doc->AddMember(rapidjson::Value(name, alloc), rapidjson::Value(value.c_str(), alloc), alloc);
  };
  set("accessToken", token);
  set("expiresAt", IsoTime(expires));
  // An answer without a new refresh token keeps the old one, so later renewals still have one to
  // send.
  if (std::string r = Str(answer, "refreshToken"); !r.empty()) set("refreshToken", r);
  return expires;
}

}  // namespace

// The key is hashed byte for byte: a start URL with and without a final slash leads to two
// different files. The digest gives a file name of 40 hex digits whatever characters the key
// holds.
std::string SsoCachePath(const Environment& env, const std::string& key) {
  return env.Get("HOME") + "/.aws/sso/cache/" + Sha1Hex(key) + ".json";
}

Result<Credentials> SsoCredentials(const ChainSettings& s, const std::string& name, const Profile& p) {
  const std::string src = "profile \"" + name + "\" SSO";
  const std::string login = "run aws sso login for profile " + name;
  std::string account = p.Get("sso_account_id"), role = p.Get("sso_role_name");
  std::string start_url, region, cache_key;
  bool renewable = false;
  // With sso_session, the start URL and region come from the named section and those in the
  // profile are ignored; the session name picks the cache file. Account and role come from the
  // profile in both forms.
  if (std::string session = p.Get("sso_session"); !session.empty()) {
    auto it = s.shared.sso_sessions.find(session);
    if (it == s.shared.sso_sessions.end())
      return Error(ErrorKind::kConfig, src + ": sso_session \"" + session + "\" has no [sso-session " + session + "] section");
    start_url = it->second.Get("sso_start_url");
    region = it->second.Get("sso_region");
    cache_key = session;
    renewable = true;
  } else {
    start_url = p.Get("sso_start_url");
    region = p.Get("sso_region");
    cache_key = start_url;
  }
  if (account.empty() || role.empty() || start_url.empty() || region.empty())
    return Error(ErrorKind::kConfig, src + ": needs sso_account_id, sso_role_name, sso_start_url and sso_region");

  const std::string path = SsoCachePath(s.env, cache_key);
  Result<std::string> text = io::ReadFile(path, kMaxFileBytes);
  if (!text.ok()) return text.error.WithMessage(src + ": no cached token at " + path + "; " + login);
  rapidjson::Document doc;
  if (Error e = ParseBoundedJson(text.value, &doc))
    return e.WithMessage(src + ": cached token " + path + ": " + e.message() + "; " + login);
  if (doc.HasParseError() || !doc.IsObject())
    return Error(ErrorKind::kDecode, src + ": cached token " + path + " is not JSON; " + login);
  auto expires = ParseIsoTime(Str(doc, "expiresAt"));
  if (Str(doc, "accessToken").empty() || !expires)
    return Error(ErrorKind::kDecode, src + ": cached token " + path + " lacks accessToken or expiresAt; " + login);
  // Renewal is tried from kRefreshAhead before expiry. If it fails, a token with time left is
  // still used, since the check below compares against the real expiry.
  if (renewable && *expires - kRefreshAhead <= Now()) {
    if (std::optional<TimePoint> renewed = Refresh(s, region, &doc)) {
      StoreCache(path, doc);
      expires = renewed;
    }
  }
  if (*expires <= Now()) return Error(ErrorKind::kConfig, src + ": the SSO session has expired; " + login);
  std::string token = Str(doc, "accessToken");
  if (Error e = RefuseLineBreak(token, src, "cached access token")) return e;

  std::string endpoint = ConfiguredEndpoint(s, "sso");
  if (endpoint.empty()) endpoint = "https://portal.sso." + region + ".amazonaws.com";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  HttpRequest req;
  req.url = endpoint + "/federation/credentials?account_id=" + UriEncode(account, false) +
            "&role_name=" + UriEncode(role, false);
  req.headers = {{"x-amz-sso_bearer_token", token}};
  req.connect_timeout_ms = 5000;
  req.timeout_ms = 30000;
  auto resp = HttpCall(req);
  if (!resp.ok())
    return resp.error.WithMessage(http::ScrubSecrets(src + ": GetRoleCredentials: " + resp.error.message(), {token}));
  // These two statuses get the login advice, since a new session can cure them; other failures
  // report just the status.
  if (resp.value.status == 401 || resp.value.status == 403)
    return Error::HttpStatus(resp.value.status, src + ": the portal refused the session (HTTP " +
                                                    std::to_string(resp.value.status) + "); " + login);
  if (resp.value.status != 200)
    return Error::HttpStatus(resp.value.status,
                             src + ": GetRoleCredentials answered HTTP " + std::to_string(resp.value.status));
  return SsoRoleCredentials(resp.value.body, src);
}

Result<Credentials> SsoRoleCredentials(const std::string& body, const std::string& src) {
  rapidjson::Document answer;
  if (Error e = ParseBoundedJson(body, &answer)) return e.WithMessage(src + ": GetRoleCredentials: answer: " + e.message());
  if (answer.HasParseError() || !answer.IsObject() || !answer.HasMember("roleCredentials"))
    return Error(ErrorKind::kDecode, src + ": GetRoleCredentials: unreadable answer");
  // rc may be some other JSON type. Str then yields empty keys and the function returns before
  // rc.HasMember, which needs an object, is reached.
  const rapidjson::Value& rc = answer["roleCredentials"];
  SigningKeys keys{Str(rc, "accessKeyId"), Str(rc, "secretAccessKey"), Str(rc, "sessionToken")};
  if (keys.access_key_id.empty() || keys.secret_access_key.empty())
    return Error(ErrorKind::kDecode, src + ": GetRoleCredentials: answer holds no credentials");
  std::optional<TimePoint> expiration;
  // Milliseconds are cut to whole seconds, so 1700000000999 becomes 1700000000. Without an integer
  // expiration, NewCredentials is given no expiry.
  if (rc.HasMember("expiration") && rc["expiration"].IsInt64())
    expiration = TimePoint(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::milliseconds(rc["expiration"].GetInt64())));
  return NewCredentials(src, std::move(keys), expiration);
}

}  // namespace sdsync::aws
