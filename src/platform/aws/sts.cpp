// STS: AssumeRole signed with the source credentials, and
// AssumeRoleWithWebIdentity with a token file; where the calls go.
#include <pugixml.hpp>

#include <ctime>
#include <set>

#include "platform/aws/credentials_internal.h"
#include "platform/aws/transport_internal.h"
#include "platform/http/http.h"

namespace sdsync::aws {
namespace {

// Gets temporary credentials from STS with one form-encoded POST. StsEndpoint settles the URL and
// the signing region; CallSts builds the request, signs it when it is given keys, sends it and
// turns the XML answer into Credentials. WebIdentityCredentials reads the token file and goes
// through CallSts without keys, because the token itself is the proof of identity. Headers and
// body must be final before the signing step, since the signature covers both.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

}  // namespace

// The clock reading in nanoseconds keeps names apart without any shared counter; two calls within
// one clock tick would get the same name.
std::string GeneratedSessionName() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "sdsync-" + std::to_string(ns);
}

// The first non-empty region wins: the role's, then s.region, then s.client_region. A configured
// endpoint overrides the mode setting but is still signed for that region.
StsTarget StsEndpoint(const ChainSettings& s, const std::string& role_region) {
  std::string region = role_region;
  if (region.empty()) region = s.region;
  if (region.empty()) region = s.client_region;
  if (region.empty()) region = "us-east-1";
  if (std::string e = ConfiguredEndpoint(s, "sts"); !e.empty()) return {e, region};
  std::string mode = s.env.Get("AWS_STS_REGIONAL_ENDPOINTS");
  // The environment comes before the profile. With neither set, mode stays empty and the regional
  // host below is used.
  if (mode.empty()) {
    if (const Profile* p = s.SelectedProfile()) mode = p->Get("sts_regional_endpoints");
  }
  // The regions that the global endpoint served before regional ones existed.
  static const std::set<std::string> kLegacy = {
      "aws-global",     "ap-northeast-1", "ap-south-1", "ap-southeast-1", "ap-southeast-2", "ca-central-1",
      "eu-central-1",   "eu-north-1",     "eu-west-1",  "eu-west-2",      "eu-west-3",      "sa-east-1",
      "us-east-1",      "us-east-2",      "us-west-1",  "us-west-2"};
  // The global host is signed for us-east-1 whatever region was asked for: eu-west-1 in legacy
  // mode yields sts.amazonaws.com with us-east-1. A region outside the set gets its own host even
  // in legacy mode.
  if (mode == "legacy" && kLegacy.count(region)) return {"https://sts.amazonaws.com", "us-east-1"};
  std::string suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return {"https://sts." + region + suffix, region};
}

// A null keys pointer sends the request unsigned. params and secrets are taken by value because
// both are extended here.
Result<Credentials> CallSts(const ChainSettings& s, const std::string& action,
                            std::vector<std::pair<std::string, std::string>> params, const SigningKeys* keys,
                            const std::string& source, std::vector<std::string> secrets,
                            const std::string& role_region) {
  StsTarget target = StsEndpoint(s, role_region);
  auto url = ParseUrl(target.endpoint);
  if (!url.ok()) return Error(ErrorKind::kConfig, source + ": STS endpoint: " + url.error.message());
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
    // The signer sees these headers and the hash of this body, so changing either after this point
    // would invalidate the signature. What signing adds is appended afterwards.
    in.headers = req.headers;
    in.payload_hash = Sha256Hex(req.body);
    in.region = target.signing_region;
    in.service = "sts";
    in.time = std::time(nullptr);
    Signature sig = SignV4(in, *keys);
    req.headers.insert(req.headers.end(), sig.added_headers.begin(), sig.added_headers.end());
    req.headers.emplace_back("Authorization", sig.authorization);
    // Added before the call so that error texts from the transport or the server are scrubbed of
    // the signing secrets too.
    secrets.push_back(keys->secret_access_key);
    secrets.push_back(keys->session_token);
  }
  const std::string what = source + ": STS " + action + ": ";
  auto resp = HttpCall(req);
  if (!resp.ok()) return resp.error.WithMessage(http::ScrubSecrets(what + resp.error.message(), secrets));
  const HttpResponse& r = resp.value;
  if (r.status != 200)
    return Error::HttpStatus(
        r.status, http::ScrubSecrets(what + XmlErrorText(r.body, r.status, r.Header("x-amzn-requestid")), secrets));
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size())) return Error(ErrorKind::kDecode, what + "unreadable answer");
  // Searched by name at any depth, because the enclosing elements differ by action. If nothing is
  // found the node is null and its child values are empty strings, which the check below turns
  // into an error.
  pugi::xml_node creds = doc.find_node([](pugi::xml_node n) { return std::string_view(n.name()) == "Credentials"; });
  SigningKeys keys_got{creds.child_value("AccessKeyId"), creds.child_value("SecretAccessKey"),
                       creds.child_value("SessionToken")};
  if (keys_got.access_key_id.empty() || keys_got.secret_access_key.empty())
    return Error(ErrorKind::kDecode, what + "answer holds no credentials");
  std::optional<TimePoint> expiration;
  // A missing Expiration leaves the time unset, but one that is present and cannot be parsed is an
  // error, so that such credentials are not taken for ones without an expiry.
  if (std::string exp = creds.child_value("Expiration"); !exp.empty()) {
    expiration = ParseIsoTime(exp);
    if (!expiration) return Error(ErrorKind::kDecode, what + "unreadable Expiration " + exp);
  }
  return NewCredentials(source, std::move(keys_got), expiration);
}

Result<Credentials> WebIdentityCredentials(const ChainSettings& s, const std::string& token_file,
                                           const std::string& role_arn, std::string session_name,
                                           const std::string& source, const std::string& role_region) {
  if (role_arn.empty()) return Error(ErrorKind::kConfig, source + ": web identity token file set but no role ARN");
  auto token = ReadTokenFile(token_file, source + ": web identity token");
  if (!token.ok()) return token.error;
  // Token files often end in a newline, which would otherwise be encoded and sent as part of the
  // token.
  std::string t = TrimRight(token.value);
  if (session_name.empty()) session_name = GeneratedSessionName();
  // The token is passed twice, as a parameter and as a secret, so that an error text echoing it is
  // scrubbed.
  return CallSts(s, "AssumeRoleWithWebIdentity",
                 {{"RoleArn", role_arn}, {"RoleSessionName", session_name}, {"WebIdentityToken", t}}, nullptr,
                 source, {t}, role_region);
}

}  // namespace sdsync::aws
