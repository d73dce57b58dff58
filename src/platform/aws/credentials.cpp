// Credential sources in chain order. Temporary credentials keep their
// expiry so the provider can fetch new ones ahead of it; error texts are
// scrubbed of every secret the chain handles, and no value with a line
// break is ever put into a header.
#include "platform/aws/credentials.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "platform/aws/transport.h"
#include "platform/env/env.h"
#include "platform/http/http.h"
#include "platform/text/ascii.h"

namespace sdsync::aws {
namespace {

using Clock = std::chrono::system_clock;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

Result<std::string> ReadWhole(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Error(what + ": " + PathError("open", path, errno).message())};
  std::ostringstream text;
  text << in.rdbuf();
  return {text.str(), Ok()};
}

std::string GeneratedSessionName() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return "sdsync-" + std::to_string(ns);
}

bool IsTrue(const std::string& v) { return text::EqualFoldAscii(v, "true"); }

// The credentials of a JSON document of the container and instance-metadata
// endpoints.
Result<Credentials> CredentialsFromJson(const std::string& body, const std::string& source) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) return {{}, Error(source + ": answer is not a JSON object")};
  auto str = [&](const char* name) -> std::string {
    return doc.HasMember(name) && doc[name].IsString() ? doc[name].GetString() : "";
  };
  if (std::string code = str("Code"); !code.empty() && code != "Success")
    return {{}, Error(source + ": answer code " + http::ServerText(code, {}))};
  Credentials c;
  c.keys.access_key_id = str("AccessKeyId");
  c.keys.secret_access_key = str("SecretAccessKey");
  c.keys.session_token = str("Token");
  c.source = source;
  if (c.keys.access_key_id.empty() || c.keys.secret_access_key.empty())
    return {{}, Error(source + ": answer lacks AccessKeyId or SecretAccessKey")};
  if (std::string exp = str("Expiration"); !exp.empty()) {
    auto t = ParseIsoTime(exp);
    if (!t) return {{}, Error(source + ": unreadable Expiration " + exp)};
    c.expires = true;
    c.expiration = *t;
  }
  if (Error e = RefuseLineBreaks(c)) return {{}, e};
  return {std::move(c), Ok()};
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

// One STS query call; signed unless keys is null (AssumeRoleWithWebIdentity).
Result<Credentials> CallSts(const ChainSettings& s, const std::string& action,
                            std::vector<std::pair<std::string, std::string>> params, const SigningKeys* keys,
                            const std::string& source, std::vector<std::string> secrets,
                            const std::string& role_region) {
  StsTarget target = StsEndpoint(s, role_region);
  auto url = ParseUrl(target.endpoint);
  if (!url.ok()) return {{}, Error(source + ": STS endpoint: " + url.error.message())};
  params.insert(params.begin(), {{"Action", action}, {"Version", "2011-06-15"}});
  HttpRequest req;
  req.method = "POST";
  std::string path = url.value.path.empty() ? "/" : url.value.path;
  req.url = url.value.scheme + "://" + url.value.Authority() + UriEncode(path, true);
  req.body = FormEncode(params);
  req.headers = {{"Host", url.value.Authority()},
                 {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.connect_timeout_ms = 5000;
  req.timeout_ms = 30000;
  if (keys != nullptr) {
    SignInput in;
    in.method = "POST";
    in.path = path;
    in.headers = req.headers;
    in.payload_hash = Sha256Hex(req.body);
    in.region = target.signing_region;
    in.service = "sts";
    in.time = std::time(nullptr);
    Signature sig = SignV4(in, *keys);
    req.headers.insert(req.headers.end(), sig.added_headers.begin(), sig.added_headers.end());
    req.headers.emplace_back("Authorization", sig.authorization);
    secrets.push_back(keys->secret_access_key);
    secrets.push_back(keys->session_token);
  }
  auto resp = HttpCall(req);
  if (!resp.ok()) return {{}, Error(Scrub(source + ": STS " + action + ": " + resp.error.message(), secrets))};
  const HttpResponse& r = resp.value;
  if (r.status != 200)
    return {{}, Error(Scrub(source + ": STS " + action + ": " +
                                XmlErrorText(r.body, r.status, r.Header("x-amzn-requestid")), secrets))};
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size()))
    return {{}, Error(source + ": STS " + action + ": unreadable answer")};
  pugi::xml_node creds = doc.find_node([](pugi::xml_node n) { return std::string_view(n.name()) == "Credentials"; });
  Credentials c;
  c.keys.access_key_id = creds.child_value("AccessKeyId");
  c.keys.secret_access_key = creds.child_value("SecretAccessKey");
  c.keys.session_token = creds.child_value("SessionToken");
  c.source = source;
  if (c.keys.access_key_id.empty() || c.keys.secret_access_key.empty())
    return {{}, Error(source + ": STS " + action + ": answer holds no credentials")};
  if (std::string exp = creds.child_value("Expiration"); !exp.empty()) {
    auto t = ParseIsoTime(exp);
    if (!t) return {{}, Error(source + ": STS " + action + ": unreadable Expiration " + exp)};
    c.expires = true;
    c.expiration = *t;
  }
  if (Error e = RefuseLineBreaks(c)) return {{}, e};
  return {std::move(c), Ok()};
}

Result<Credentials> WebIdentity(const ChainSettings& s, const std::string& token_file, const std::string& role_arn,
                                std::string session_name, const std::string& source,
                                const std::string& role_region) {
  if (role_arn.empty()) return {{}, Error(source + ": web identity token file set but no role ARN")};
  auto token = ReadWhole(token_file, source + ": web identity token");
  if (!token.ok()) return {{}, token.error};
  std::string t = TrimRight(token.value);
  if (session_name.empty()) session_name = GeneratedSessionName();
  return CallSts(s, "AssumeRoleWithWebIdentity",
                 {{"RoleArn", role_arn}, {"RoleSessionName", session_name}, {"WebIdentityToken", t}}, nullptr,
                 source, {t}, role_region);
}

Result<Credentials> Container(const ChainSettings& s) {
  auto url = ContainerCredentialsUrl(s.env);
  if (!url.ok()) return {{}, url.error};
  HttpRequest req;
  req.url = url.value;
  req.connect_timeout_ms = 2000;
  req.timeout_ms = 5000;
  std::string token;
  if (std::string file = s.env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = ReadWhole(file, "container credentials: authorization token");
    if (!t.ok()) return {{}, t.error};
    token = TrimRight(t.value);
  } else {
    token = s.env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token.find_first_of("\r\n") != std::string::npos)
    return {{}, Error("container credentials: authorization token holds a line break")};
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  auto resp = HttpCall(req);
  if (!resp.ok()) return {{}, Error(Scrub("container credentials " + http::RedactUrl(url.value) + ": " + resp.error.message(), {token}))};
  if (resp.value.status != 200)
    return {{}, Error("container credentials " + http::RedactUrl(url.value) + ": HTTP " + std::to_string(resp.value.status))};
  Result<Credentials> c = CredentialsFromJson(resp.value.body, "container credentials");
  if (!c.ok()) c.error = Error(Scrub(c.error.message(), {token}));
  return c;
}

std::string ImdsEndpoint(const ChainSettings& s) {
  const Profile* p = s.SelectedProfile();
  std::string e = s.env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (e.empty() && p != nullptr) e = p->Get("ec2_metadata_service_endpoint");
  if (e.empty()) {
    std::string mode = s.env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    if (mode.empty() && p != nullptr) mode = p->Get("ec2_metadata_service_endpoint_mode");
    e = (mode == "IPv6" || mode == "ipv6") ? "http://[fd00:ec2::254]" : "http://169.254.169.254";
  }
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

bool ImdsV1Disabled(const ChainSettings& s) {
  std::string v = s.env.Get("AWS_EC2_METADATA_V1_DISABLED");
  if (v.empty()) {
    if (const Profile* p = s.SelectedProfile()) v = p->Get("ec2_metadata_v1_disabled");
  }
  return IsTrue(v);
}

Result<Credentials> InstanceMetadata(const ChainSettings& s) {
  std::string base = ImdsEndpoint(s);
  auto call = [&](const std::string& method, const std::string& path, HeaderList headers) {
    HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.headers = std::move(headers);
    req.connect_timeout_ms = 1000;
    req.timeout_ms = 2000;
    return HttpCall(req);
  };
  const std::string what = "instance metadata " + base;
  auto tok = call("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  HeaderList auth;
  // Without a token the SDKs fall back to IMDSv1 on a time-out (a hop limit
  // of 1 seen from a container) and on 403, 404 and 405.
  std::string no_token;
  if (!tok.ok()) {
    if (tok.error.message().find("timed out") == std::string::npos)
      return {{}, Error(what + ": " + tok.error.message())};
    no_token = "token request timed out";
  } else if (tok.value.status == 200) {
    std::string token = TrimRight(tok.value.body);
    if (Error e = RefuseLineBreak(token, "instance metadata", "session token")) return {{}, e};
    auth.emplace_back("X-aws-ec2-metadata-token", token);
  } else if (tok.value.status == 403 || tok.value.status == 404 || tok.value.status == 405) {
    no_token = "token request answered HTTP " + std::to_string(tok.value.status);
  } else {
    return {{}, Error(what + ": token request answered HTTP " + std::to_string(tok.value.status))};
  }
  if (!no_token.empty() && ImdsV1Disabled(s))
    return {{}, Error(what + ": " + no_token + " and IMDSv1 is disabled (ec2_metadata_v1_disabled)")};
  auto role = call("GET", "/latest/meta-data/iam/security-credentials/", auth);
  if (!role.ok()) return {{}, Error(what + ": " + role.error.message())};
  if (role.value.status != 200)
    return {{}, Error(what + ": no instance role (HTTP " + std::to_string(role.value.status) + ")")};
  std::string name = role.value.body.substr(0, role.value.body.find('\n'));
  name = TrimRight(name);
  if (name.empty()) return {{}, Error(what + ": no instance role")};
  auto creds = call("GET", "/latest/meta-data/iam/security-credentials/" + UriEncode(name, false), auth);
  if (!creds.ok()) return {{}, Error(what + ": " + creds.error.message())};
  if (creds.value.status != 200)
    return {{}, Error(what + ": role credentials answered HTTP " + std::to_string(creds.value.status))};
  return CredentialsFromJson(creds.value.body, "instance metadata");
}

Result<Credentials> Static(const std::string& id, const std::string& secret, const std::string& token,
                           const std::string& source) {
  Credentials c;
  c.keys = {id, secret, token};
  c.source = source;
  if (Error e = RefuseLineBreaks(c)) return {{}, e};
  return {std::move(c), Ok()};
}

// Credentials of a named profile; *found is false when the profile holds no
// credential settings at all (the chain then goes on).
Result<Credentials> FromProfile(const ChainSettings& s, const std::string& name, std::set<std::string>* visited,
                                bool* found) {
  *found = false;
  auto it = s.shared.profiles.find(name);
  if (it == s.shared.profiles.end()) return {{}, Error("profile \"" + name + "\" not found in the shared files")};
  const Profile& p = it->second;
  const std::string src = "profile \"" + name + "\"";
  std::string key = p.Get("aws_access_key_id"), secret = p.Get("aws_secret_access_key");
  bool has_static = !key.empty() && !secret.empty();
  // A source profile's own static keys sign the role call above it, even
  // when it names a role of its own.
  if (!visited->empty() && has_static) {
    *found = true;
    return Static(key, secret, p.Get("aws_session_token"), src);
  }
  std::string role_arn = p.Get("role_arn");
  if (!role_arn.empty() && visited->count(name) == 0) {
    *found = true;
    visited->insert(name);
    std::string session = p.Get("role_session_name");
    const std::string role_region = p.Get("region");
    if (std::string wif = p.Get("web_identity_token_file"); !wif.empty())
      return WebIdentity(s, wif, role_arn, session, src + " web identity", role_region);
    if (!p.Get("mfa_serial").empty())
      return {{}, Error(src + ": mfa_serial needs an interactive MFA code, which this service cannot ask for")};
    Result<Credentials> base;
    if (std::string source_profile = p.Get("source_profile"); !source_profile.empty()) {
      if (source_profile == name) {
        if (!has_static) return {{}, Error(src + ": source_profile names itself but it has no static keys")};
        base = Static(key, secret, p.Get("aws_session_token"), src);
      } else {
        if (visited->count(source_profile))
          return {{}, Error(src + ": source_profile chain loops back to profile \"" + source_profile + "\"")};
        bool sub_found = false;
        base = FromProfile(s, source_profile, visited, &sub_found);
        if (base.ok() && !sub_found)
          return {{}, Error(src + ": source_profile \"" + source_profile + "\" has no credentials")};
      }
    } else if (std::string cs = p.Get("credential_source"); !cs.empty()) {
      if (cs == "Environment") {
        std::string id = s.env.Get("AWS_ACCESS_KEY_ID"), sk = s.env.Get("AWS_SECRET_ACCESS_KEY");
        if (id.empty() || sk.empty()) return {{}, Error(src + ": credential_source Environment but no keys set")};
        base = Static(id, sk, s.env.Get("AWS_SESSION_TOKEN"), "environment");
      } else if (cs == "Ec2InstanceMetadata") {
        base = InstanceMetadata(s);
      } else if (cs == "EcsContainer") {
        base = Container(s);
      } else {
        return {{}, Error(src + ": unknown credential_source " + cs)};
      }
    } else {
      return {{}, Error(src + ": role_arn needs source_profile, credential_source or web_identity_token_file")};
    }
    if (!base.ok()) return base;
    std::vector<std::pair<std::string, std::string>> params = {
        {"RoleArn", role_arn}, {"RoleSessionName", session.empty() ? GeneratedSessionName() : session}};
    if (std::string d = p.Get("duration_seconds"); !d.empty()) params.emplace_back("DurationSeconds", d);
    if (std::string x = p.Get("external_id"); !x.empty()) params.emplace_back("ExternalId", x);
    return CallSts(s, "AssumeRole", std::move(params), &base.value.keys, src + " assume role", {}, role_region);
  }
  if (has_static) {
    *found = true;
    return Static(key, secret, p.Get("aws_session_token"), src);
  }
  if (std::string command = p.Get("credential_process"); !command.empty()) {
    *found = true;
    return ProcessCredentials(command, src + " credential_process");
  }
  if (!p.Get("sso_session").empty() || !p.Get("sso_start_url").empty() || !p.Get("sso_account_id").empty()) {
    *found = true;
    return SsoCredentials(s, name, p);
  }
  return {{}, Ok()};
}

}  // namespace

std::string Environment::Get(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

Environment Environment::FromProcess() {
  Environment e;
  env::ForEachEntry([&](std::string_view k, std::string_view v) {
    if (k.starts_with("AWS_") || k == "HOME") e.vars.emplace(std::string(k), std::string(v));
  });
  return e;
}

std::optional<Clock::time_point> ParseIsoTime(std::string_view text) {
  std::string t(text);
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return std::nullopt;
  std::string_view rest = std::string_view(t).substr(consumed);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int hh = 0, mm = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (hh * 3600L + mm * 60L) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = timegm(&tm);
  return Clock::from_time_t(secs - offset);
}

const Profile* ChainSettings::SelectedProfile() const {
  auto p = shared.profiles.find(profile);
  return p == shared.profiles.end() ? nullptr : &p->second;
}

bool IgnoreConfiguredEndpoints(const ChainSettings& s) {
  std::string v = s.env.Get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (v.empty()) {
    if (const Profile* p = s.SelectedProfile()) v = p->Get("ignore_configured_endpoint_urls");
  }
  return IsTrue(v);
}

std::string ConfiguredEndpoint(const ChainSettings& s, const std::string& service) {
  if (IgnoreConfiguredEndpoints(s)) return "";
  std::string upper = service;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string e = s.env.Get("AWS_ENDPOINT_URL_" + upper);
  if (e.empty()) e = s.env.Get("AWS_ENDPOINT_URL");
  const Profile* p = s.SelectedProfile();
  if (e.empty() && p != nullptr) {
    if (std::string svc = p->Get("services"); !svc.empty()) {
      auto sv = s.shared.services.find(svc);
      if (sv != s.shared.services.end()) e = sv->second.Sub(service, "endpoint_url");
    }
    if (e.empty()) e = p->Get("endpoint_url");
  }
  return e;
}

StsTarget StsEndpoint(const ChainSettings& s, const std::string& role_region) {
  std::string region = role_region;
  if (region.empty()) region = s.region;
  if (region.empty()) region = s.client_region;
  if (region.empty()) region = "us-east-1";
  if (std::string e = ConfiguredEndpoint(s, "sts"); !e.empty()) return {e, region};
  std::string mode = s.env.Get("AWS_STS_REGIONAL_ENDPOINTS");
  if (mode.empty()) {
    if (const Profile* p = s.SelectedProfile()) mode = p->Get("sts_regional_endpoints");
  }
  // The regions that the global endpoint served before regional ones existed.
  static const std::set<std::string> kLegacy = {
      "aws-global",     "ap-northeast-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2", "ca-central-1",
      "eu-central-1",   "eu-north-1",     "eu-west-1",  "eu-west-2",      "eu-west-3",      "sa-east-1",
      "us-east-1",      "us-east-2",      "us-west-1",  "us-west-2"};
  if (mode == "legacy" && kLegacy.count(region)) return {"https://sts.amazonaws.com", "us-east-1"};
  std::string suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return {"https://sts." + region + suffix, region};
}

Error RefuseLineBreak(const std::string& value, const std::string& source, const std::string& what) {
  if (value.find_first_of("\r\n") == std::string::npos) return Ok();
  return Error(source + ": " + what + " holds a line break (CR or LF); refused");
}

Error RefuseLineBreaks(const Credentials& c) {
  if (Error e = RefuseLineBreak(c.keys.access_key_id, c.source, "access key id")) return e;
  if (Error e = RefuseLineBreak(c.keys.secret_access_key, c.source, "secret access key")) return e;
  return RefuseLineBreak(c.keys.session_token, c.source, "session token");
}

Result<std::string> ContainerCredentialsUrl(const Environment& env) {
  if (std::string rel = env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    if (rel.front() != '/') rel.insert(0, "/");
    return {"http://169.254.170.2" + rel, Ok()};
  }
  std::string full = env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return {"", Error("container credentials: not configured")};
  auto u = ParseUrl(full);
  if (!u.ok()) return {"", Error("container credentials: " + u.error.message())};
  const std::string& h = u.value.host;
  bool allowed = u.value.scheme == "https" || http::IsLoopbackHost(h) || h == "169.254.170.2" || h == "169.254.170.23" ||
                 h == "fd00:ec2::23";
  if (!allowed)
    return {"", Error("container credentials: " + http::RedactUrl(full) +
                          " must use https or a loopback or container-agent address")};
  return {full, Ok()};
}

Result<Credentials> ResolveChain(const ChainSettings& s) {
  const Environment& env = s.env;
  std::string id = env.Get("AWS_ACCESS_KEY_ID"), secret = env.Get("AWS_SECRET_ACCESS_KEY");
  if (id.empty()) id = env.Get("AWS_ACCESS_KEY");
  if (secret.empty()) secret = env.Get("AWS_SECRET_KEY");
  if (!id.empty() && !secret.empty()) {
    // The keys win over the shared files, except where the named profile
    // takes them as the source of its role.
    const Profile* p = s.profile_named ? s.SelectedProfile() : nullptr;
    bool role_source = p != nullptr && !p->Get("role_arn").empty() && p->Get("credential_source") == "Environment";
    if (!role_source) return Static(id, secret, env.Get("AWS_SESSION_TOKEN"), "environment");
  }

  if (s.shared.profiles.count(s.profile)) {
    std::set<std::string> visited;
    bool found = false;
    auto r = FromProfile(s, s.profile, &visited, &found);
    if (found || !r.ok()) return r;
  }
  if (std::string wif = env.Get("AWS_WEB_IDENTITY_TOKEN_FILE"); !wif.empty())
    return WebIdentity(s, wif, env.Get("AWS_ROLE_ARN"), env.Get("AWS_ROLE_SESSION_NAME"), "web identity", "");
  if (!env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty())
    return Container(s);
  std::string why;
  if (IsTrue(env.Get("AWS_EC2_METADATA_DISABLED"))) {
    why = "instance metadata disabled";
  } else {
    auto r = InstanceMetadata(s);
    if (r.ok()) return r;
    why = r.error.message();
  }
  return {{}, Error("no AWS credentials found (environment, profile \"" + s.profile +
                    "\" in the shared files, web identity, container; " + why + ")")};
}

Result<Credentials> CredentialsProvider::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  if (cached_ && (!cached_->expires || now < cached_->expiration - kRefreshAhead)) return {*cached_, Ok()};
  auto fresh = ResolveChain(settings_);
  if (!fresh.ok()) {
    if (cached_ && now < cached_->expiration) return {*cached_, Ok()};
    return fresh;
  }
  cached_ = fresh.value;
  return fresh;
}

std::shared_ptr<CredentialsProvider> CredentialsProvider::ForClientRegion(const std::string& region) const {
  ChainSettings settings = settings_;
  settings.client_region = region;
  return std::make_shared<CredentialsProvider>(std::move(settings));
}

}  // namespace sdsync::aws
