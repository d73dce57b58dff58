// The credential chain in order (environment, profiles, web identity,
// container, instance metadata), the provider's cache, the endpoint settings,
// and the one place credentials are built. Temporary credentials keep their
// expiry so the provider can fetch new ones ahead of it; error texts are
// scrubbed of every secret the chain handles, and no value with a line
// break is ever put into a header.
#include "platform/aws/credentials_internal.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>

#include "platform/aws/transport_internal.h"
#include "platform/env/env.h"
#include "platform/http/http.h"
#include "platform/io/read_file.h"
#include "platform/text/ascii.h"

namespace sdsync::aws {
namespace {

using Clock = std::chrono::system_clock;

// Passes no expiration to NewCredentials, so the result has expires false and the provider keeps
// it for good once cached. The line-break check applies to these keys like all others.
Result<Credentials> Static(const std::string& id, const std::string& secret, const std::string& token,
                           const std::string& source) {
  return NewCredentials(source, {id, secret, token});
}

// The most role profiles one source_profile chain may hold; each is one STS
// call, and no real chain comes near it.
constexpr size_t kMaxRoleChain = 32;

// A role profile of a chain: its role is assumed with the credentials of
// the profile below it.
struct RoleStep {
  const std::string* name;
  const Profile* profile;
};

// Signs one STS call with the keys in base and returns the credentials of the role. FromProfile
// feeds each result back in as the base of the role above it.
Result<Credentials> AssumeRole(const ChainSettings& s, const RoleStep& step, const Credentials& base) {
  const Profile& p = *step.profile;
  std::string session = p.Get("role_session_name");
  // RoleArn and RoleSessionName are sent in each call, with a generated session name when the
  // profile sets none. The optional parameters below are left out when empty instead of being sent
  // blank.
  std::vector<std::pair<std::string, std::string>> params = {
      {"RoleArn", p.Get("role_arn")}, {"RoleSessionName", session.empty() ? GeneratedSessionName() : session}};
  if (std::string d = p.Get("duration_seconds"); !d.empty()) params.emplace_back("DurationSeconds", d);
  if (std::string x = p.Get("external_id"); !x.empty()) params.emplace_back("ExternalId", x);
  return CallSts(s, "AssumeRole", std::move(params), &base.keys, "profile \"" + *step.name + "\" assume role", {},
                 p.Get("region"));
}

// Credentials of a named profile; *found is false when the profile holds no
// credential settings at all (the chain then goes on). A source_profile
// chain is walked down first, without a call, to the profile that yields the
// first credentials; the roles are then assumed from the bottom up.
Result<Credentials> FromProfile(const ChainSettings& s, const std::string& top, bool* found) {
  *found = false;
  // Filled from the top profile downwards and read in reverse at the end. The entries point into
  // s.shared.profiles, which stays unchanged during the walk.
  std::vector<RoleStep> roles;
  std::string name = top;
  Result<Credentials> base;
  for (;;) {
    auto it = s.shared.profiles.find(name);
    if (it == s.shared.profiles.end())
      return Error(ErrorKind::kConfig, "profile \"" + name + "\" not found in the shared files");
    // Refers to the map's own key and not to the local name, which is overwritten when the walk
    // moves on. A RoleStep pointing at that local would change its name with it.
    const std::string& profile_name = it->first;
    const Profile& p = it->second;
    const std::string src = "profile \"" + profile_name + "\"";
    std::string key = p.Get("aws_access_key_id"), secret = p.Get("aws_secret_access_key");
    const bool has_static = !key.empty() && !secret.empty();
    // A source profile's own static keys sign the role call above it, even
    // when it names a role of its own.
    if (has_static && !roles.empty()) {
      base = Static(key, secret, p.Get("aws_session_token"), src);
      break;
    }
    // For example, A has a role with source B, B has a role with source C, and C holds static
    // keys. The walk records A and B and takes C's keys as base; then B is assumed with C's keys,
    // and A with B's credentials.
    if (const std::string role_arn = p.Get("role_arn"); !role_arn.empty()) {
      // The web identity call already yields the credentials of this role, so the profile is not
      // added to roles. Roles recorded above it are still assumed on top of the result.
      if (std::string wif = p.Get("web_identity_token_file"); !wif.empty()) {
        base = WebIdentityCredentials(s, wif, role_arn, p.Get("role_session_name"), src + " web identity",
                                      p.Get("region"));
        break;
      }
      if (!p.Get("mfa_serial").empty())
        return Error(ErrorKind::kConfig, src + ": mfa_serial needs an interactive MFA code, which this service cannot ask for");
      // Tested before the push, so 32 role profiles pass and the 33rd is refused. A profile at the
      // bottom that only supplies credentials is not counted.
      if (roles.size() == kMaxRoleChain)
        return Error(ErrorKind::kRefused, "profile \"" + top + "\": source_profile chain holds more than " +
                                              std::to_string(kMaxRoleChain) + " role profiles");
      roles.push_back({&profile_name, &p});
      if (std::string source_profile = p.Get("source_profile"); !source_profile.empty()) {
        // Has to come before the loop check, which would find this profile in roles because it was
        // just pushed. Its own static keys then sign the call for its own role. With static keys
        // only the top profile gets here, as a lower one has already left the loop above.
        if (source_profile == profile_name) {
          if (!has_static) return Error(ErrorKind::kConfig, src + ": source_profile names itself but it has no static keys");
          base = Static(key, secret, p.Get("aws_session_token"), src);
          break;
        }
        // Compares the next name with each role profile walked so far, so A to B and back to A
        // ends in an error before any STS call is made.
        if (std::any_of(roles.begin(), roles.end(), [&](const RoleStep& r) { return *r.name == source_profile; }))
          return Error(ErrorKind::kRefused, src + ": source_profile chain loops back to profile \"" + source_profile + "\"");
        name = std::move(source_profile);
        continue;
      }
      // Read only when there is no source_profile, so source_profile wins if a profile sets both.
      const std::string cs = p.Get("credential_source");
      if (cs.empty())
        return Error(ErrorKind::kConfig, src + ": role_arn needs source_profile, credential_source or web_identity_token_file");
      if (cs == "Environment") {
        std::string id = s.env.Get("AWS_ACCESS_KEY_ID"), sk = s.env.Get("AWS_SECRET_ACCESS_KEY");
        if (id.empty() || sk.empty()) return Error(ErrorKind::kConfig, src + ": credential_source Environment but no keys set");
        base = Static(id, sk, s.env.Get("AWS_SESSION_TOKEN"), "environment");
      } else if (cs == "Ec2InstanceMetadata") {
        base = InstanceMetadataCredentials(s);
      } else if (cs == "EcsContainer") {
        base = ContainerCredentials(s);
      } else {
        return Error(ErrorKind::kConfig, src + ": unknown credential_source " + cs);
      }
      break;
    }
    // Reached only by a profile without role_arn. Static keys come first, then credential_process,
    // then the SSO settings; the first kind present is used, and its failure does not lead to the
    // next.
    if (has_static) {
      base = Static(key, secret, p.Get("aws_session_token"), src);
    } else if (std::string command = p.Get("credential_process"); !command.empty()) {
      base = ProcessCredentials(command, src + " credential_process");
    } else if (!p.Get("sso_session").empty() || !p.Get("sso_start_url").empty() || !p.Get("sso_account_id").empty()) {
      base = SsoCredentials(s, profile_name, p);
    } else if (roles.empty()) {
      // An empty success with *found still false tells ResolveChain to try its next source. This
      // holds only for the top profile; below a role, missing credentials are an error, since the
      // role call would have nothing to sign with.
      return Credentials{};
    } else {
      return Error(ErrorKind::kConfig, "profile \"" + *roles.back().name + "\": source_profile \"" + profile_name +
                                           "\" has no credentials");
    }
    break;
  }
  *found = true;
  // Runs from the lowest role up to the top profile's. A failed base or a failed step ends the
  // loop, and that error is returned with *found true, so the chain does not fall through to
  // another identity.
  for (auto step = roles.rbegin(); step != roles.rend() && base.ok(); ++step) base = AssumeRole(s, *step, base.value);
  return base;
}

}  // namespace

// An unset variable and one set to nothing both give an empty string, which is why callers test
// only for empty.
std::string Environment::Get(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

Environment Environment::FromProcess() {
  Environment e;
  // Keeps just the AWS_ variables and HOME. Should a name occur twice, emplace keeps the first
  // entry.
  env::ForEachEntry([&](std::string_view k, std::string_view v) {
    if (k.starts_with("AWS_") || k == "HOME") e.vars.emplace(std::string(k), std::string(v));
  });
  return e;
}

TimePoint Now() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

// Reads the fixed 19 characters of "2026-12-16T01:02:03" by position, then an optional fraction,
// then a required zone. A text without "Z" or an offset is refused, as its instant would be
// unknown.
std::optional<TimePoint> ParseIsoTime(std::string_view t) {
  // The n digits at `at` as a number; -1 when one is missing or no digit.
  auto number = [&](size_t at, size_t n) {
    if (t.size() < at + n) return -1;
    int v = 0;
    for (char c : t.substr(at, n)) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  // The length test comes first, so the indexed characters exist.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // 60: a leap second, counted as the next minute's first.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Digits of a fraction are skipped, not rounded: "03.987Z" counts as second 3.
  std::string_view rest = t.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  std::chrono::seconds offset{0};
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    // number() indexes the whole text, so the offset is addressed from its end: in "+01:00" the
    // hours start five characters before the end and the minutes two.
    const int hh = number(t.size() - 5, 2), mm = number(t.size() - 2, 2);
    if (hh < 0 || mm < 0 || hh > 23 || mm > 59) return std::nullopt;
    offset = std::chrono::hours(hh) + std::chrono::minutes(mm);
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: "01:02:03+01:00" becomes 00:02:03. A second of 60 needs no
  // special step, as 23:59:60 adds up to midnight of the next day.
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) - offset;
}

// The pointer refers into shared.profiles, so it is good only while these settings live and that
// map is unchanged. Callers must handle nullptr, since the selected profile may be in neither
// shared file.
const Profile* ChainSettings::SelectedProfile() const {
  auto p = shared.profiles.find(profile);
  return p == shared.profiles.end() ? nullptr : &p->second;
}

bool IgnoreConfiguredEndpoints(const ChainSettings& s) {
  std::string v = s.env.Get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  // The profile is asked only when the variable is empty, so "false" in the environment overrides
  // "true" in the profile.
  if (v.empty()) {
    if (const Profile* p = s.SelectedProfile()) v = p->Get("ignore_configured_endpoint_urls");
  }
  return IsTrue(v);
}

std::string ConfiguredEndpoint(const ChainSettings& s, const std::string& service) {
  if (IgnoreConfiguredEndpoints(s)) return "";
  // The variable name needs the service in capitals, so "sso_oidc" looks up
  // AWS_ENDPOINT_URL_SSO_OIDC, while the services section below is searched with the name as
  // given.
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

// The message names the source and the kind of value but never the value itself, which may be a
// secret.
Error RefuseLineBreak(const std::string& value, const std::string& source, const std::string& what) {
  if (value.find_first_of("\r\n") == std::string::npos) return Ok();
  return Error(ErrorKind::kRefused, source + ": " + what + " holds a line break (CR or LF); refused");
}

// The values are moved into c first and checked there, as the parameters are moved from by then.
// Without an expiration, expires stays false and the expiration field has no meaning.
Result<Credentials> NewCredentials(std::string source, SigningKeys keys, std::optional<TimePoint> expiration) {
  Credentials c;
  c.keys = std::move(keys);
  c.source = std::move(source);
  c.expires = expiration.has_value();
  if (expiration) c.expiration = *expiration;
  if (Error e = RefuseLineBreak(c.keys.access_key_id, c.source, "access key id")) return e;
  if (Error e = RefuseLineBreak(c.keys.secret_access_key, c.source, "secret access key")) return e;
  if (Error e = RefuseLineBreak(c.keys.session_token, c.source, "session token")) return e;
  return c;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

bool IsTrue(const std::string& v) { return text::EqualFoldAscii(v, "true"); }

// The content is returned as read, including a final line end; trimming is left to the caller. A
// file over kMaxFileBytes is not accepted as a token.
Result<std::string> ReadTokenFile(const std::string& path, const std::string& what) {
  Result<std::string> text = io::ReadFile(path, kMaxFileBytes);
  if (!text.ok()) return text.error.WithMessage(what + ": " + text.error.message());
  return text;
}

Error ParseBoundedJson(std::string_view text, rapidjson::Document* doc) {
  // Counts nesting while the reader checks the syntax.
  struct DepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
    int depth = 0;
    bool too_deep = false;
    bool StartObject() { return Open(); }
    bool StartArray() { return Open(); }
    // The comma expression lowers the depth and returns true, because a handler that returns false
    // stops the reader.
    bool EndObject(rapidjson::SizeType) { return --depth, true; }
    bool EndArray(rapidjson::SizeType) { return --depth, true; }
    bool Open() {
      // The outermost object or array counts as level 1, so level 64 passes and opening level 65
      // stops the parse. Nothing runs after that, so the flag stays set.
      too_deep = ++depth > kMaxJsonDepth;
      return !too_deep;
    }
  } check;
  rapidjson::MemoryStream in(text.data(), text.size());
  // The result of this pass is dropped on purpose: a syntax error shows up again in the second
  // parse, which records it in doc for the caller.
  rapidjson::Reader().Parse<rapidjson::kParseIterativeFlag>(in, check);
  if (check.too_deep)
    return Error(ErrorKind::kDecode, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  doc->Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  return Ok();
}

Result<Credentials> CredentialsFromJson(const std::string& body, const std::string& source) {
  rapidjson::Document doc;
  if (Error e = ParseBoundedJson(body, &doc)) return e.WithMessage(source + ": answer: " + e.message());
  if (doc.HasParseError() || !doc.IsObject()) return Error(ErrorKind::kDecode, source + ": answer is not a JSON object");
  // A missing member and one that is not a string both read as empty, so a number or null in place
  // of a key ends in the "lacks" error below.
  auto str = [&](const char* name) -> std::string {
    return doc.HasMember(name) && doc[name].IsString() ? doc[name].GetString() : "";
  };
  // An answer without Code passes; one that has it must say "Success".
  if (std::string code = str("Code"); !code.empty() && code != "Success")
    return Error(ErrorKind::kDecode, source + ": answer code " + http::ServerText(code, {}));
  SigningKeys keys{str("AccessKeyId"), str("SecretAccessKey"), str("Token")};
  if (keys.access_key_id.empty() || keys.secret_access_key.empty())
    return Error(ErrorKind::kDecode, source + ": answer lacks AccessKeyId or SecretAccessKey");
  // Without Expiration the credentials count as lasting. One that is present but unreadable is an
  // error, since ignoring it would keep temporary keys cached past their end.
  std::optional<TimePoint> expiration;
  if (std::string exp = str("Expiration"); !exp.empty()) {
    expiration = ParseIsoTime(exp);
    if (!expiration) return Error(ErrorKind::kDecode, source + ": unreadable Expiration " + exp);
  }
  return NewCredentials(source, std::move(keys), expiration);
}

Result<Credentials> ResolveChain(const ChainSettings& s) {
  const Environment& env = s.env;
  std::string id = env.Get("AWS_ACCESS_KEY_ID"), secret = env.Get("AWS_SECRET_ACCESS_KEY");
  // The older names fill in separately, so the id may come from one naming scheme and the secret
  // from the other.
  if (id.empty()) id = env.Get("AWS_ACCESS_KEY");
  if (secret.empty()) secret = env.Get("AWS_SECRET_KEY");
  if (!id.empty() && !secret.empty()) {
    // The keys win over the shared files, except where the named profile
    // takes them as the source of its role.
    const Profile* p = s.profile_named ? s.SelectedProfile() : nullptr;
    bool role_source = p != nullptr && !p->Get("role_arn").empty() && p->Get("credential_source") == "Environment";
    if (!role_source) return Static(id, secret, env.Get("AWS_SESSION_TOKEN"), "environment");
  }

  // FromProfile treats an unknown name as an error, so a selected profile that is in neither file
  // is skipped here and the chain goes on.
  if (s.shared.profiles.count(s.profile)) {
    bool found = false;
    auto r = FromProfile(s, s.profile, &found);
    // Errors found during the walk return with found still false, so r.ok() is tested too; a
    // broken profile ends the chain instead of being passed over.
    if (found || !r.ok()) return r;
  }
  if (std::string wif = env.Get("AWS_WEB_IDENTITY_TOKEN_FILE"); !wif.empty())
    return WebIdentityCredentials(s, wif, env.Get("AWS_ROLE_ARN"), env.Get("AWS_ROLE_SESSION_NAME"), "web identity", "");
  if (!env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty())
    return ContainerCredentials(s);
  // Instance metadata is the last source, so the reason it gave nothing goes into the final error.
  std::string why;
  if (IsTrue(env.Get("AWS_EC2_METADATA_DISABLED"))) {
    why = "instance metadata disabled";
  } else {
    auto r = InstanceMetadataCredentials(s);
    if (r.ok()) return r;
    why = r.error.message();
  }
  return Error(ErrorKind::kConfig, "no AWS credentials found (environment, profile \"" + s.profile +
                    "\" in the shared files, web identity, container; " + why + ")");
}

Result<Credentials> CredentialsProvider::Get() {
  // Held during the whole resolve, network calls included: other callers wait, then find the fresh
  // credentials in the cache instead of starting a fetch of their own.
  std::lock_guard<std::mutex> lock(mu_);
  const TimePoint now = Now();
  // With an expiry of 12:00:00, a call at 11:54:59 gets the cached keys and one at 11:55:00
  // resolves again. Credentials that do not expire are returned from the cache each time.
  if (cached_ && (!cached_->expires || now < cached_->expiration - kRefreshAhead)) return *cached_;
  auto fresh = ResolveChain(settings_);
  if (!fresh.ok()) {
    // A cached value that gets this far has an expiry, so comparing it is meaningful. If a refresh
    // fails in the last five minutes the old keys still serve, and since the failure is not
    // stored, the next call tries again.
    if (cached_ && now < cached_->expiration) return *cached_;
    return fresh;
  }
  cached_ = fresh.value;
  return fresh;
}

std::shared_ptr<CredentialsProvider> CredentialsProvider::ForClientRegion(const std::string& region) const {
  // Works on a copy, so this provider's region and cache stay as they are; the new provider
  // resolves on its own first Get.
  ChainSettings settings = settings_;
  settings.client_region = region;
  return std::make_shared<CredentialsProvider>(std::move(settings));
}

}  // namespace sdsync::aws
