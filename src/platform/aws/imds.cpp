// EC2 instance metadata: a session token first (IMDSv2), then the role name
// and its credentials; without a token the SDKs' IMDSv1 fallback, unless it
// is disabled.
#include "platform/aws/credentials_internal.h"
#include "platform/aws/transport_internal.h"

namespace sdsync::aws {
namespace {

// Obtains the credentials of an EC2 instance role in up to three requests: a session token, the
// role name, then that role's credentials. The endpoint is settled once, from the environment,
// then the profile, then a built-in address chosen by mode, and one helper builds each request on
// it. A token, when obtained, goes as a header on both later requests; otherwise the header list
// stays empty, provided the settings allow that.
std::string ImdsEndpoint(const ChainSettings& s) {
  const Profile* p = s.SelectedProfile();
  std::string e = s.env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (e.empty() && p != nullptr) e = p->Get("ec2_metadata_service_endpoint");
  if (e.empty()) {
    std::string mode = s.env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    if (mode.empty() && p != nullptr) mode = p->Get("ec2_metadata_service_endpoint_mode");
    // Just these two spellings select IPv6; an empty mode or another one such as "IPV6" selects
    // IPv4.
    e = (mode == "IPv6" || mode == "ipv6") ? "http://[fd00:ec2::254]" : "http://169.254.169.254";
  }
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// A non-empty environment variable decides alone, even against a profile that says the opposite;
// the profile is read when the variable is empty.
bool ImdsV1Disabled(const ChainSettings& s) {
  std::string v = s.env.Get("AWS_EC2_METADATA_V1_DISABLED");
  if (v.empty()) {
    if (const Profile* p = s.SelectedProfile()) v = p->Get("ec2_metadata_v1_disabled");
  }
  return IsTrue(v);
}

}  // namespace

Result<Credentials> InstanceMetadataCredentials(const ChainSettings& s) {
  // The trailing slashes are gone by now, so each path passed to call must begin with its own.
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
  const std::string what = "instance metadata " + base + ": ";
  auto tok = call("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  HeaderList auth;
  // Without a token the SDKs fall back to IMDSv1 on a time-out (a hop limit
  // of 1 seen from a container) and on 403, 404 and 405.
  std::string no_token;
  // A time-out is the one transport failure that goes on; any other ends the lookup here.
  if (!tok.ok()) {
    if (!tok.error.Is(ErrorKind::kTimedOut)) return tok.error.WithMessage(what + tok.error.message());
    no_token = "token request timed out";
  } else if (tok.value.status == 200) {
    std::string token = TrimRight(tok.value.body);
    // The token becomes a header value, where a line break would end the header early.
    if (Error e = RefuseLineBreak(token, "instance metadata", "session token")) return e;
    auth.emplace_back("X-aws-ec2-metadata-token", token);
  } else if (tok.value.status == 403 || tok.value.status == 404 || tok.value.status == 405) {
    no_token = "token request answered HTTP " + std::to_string(tok.value.status);
  } else {
    return Error::HttpStatus(tok.value.status, what + "token request answered HTTP " + std::to_string(tok.value.status));
  }
  // no_token is set just on the fallback path, so a lookup that holds a token ignores the IMDSv1
  // switch.
  if (!no_token.empty() && ImdsV1Disabled(s))
    return Error(ErrorKind::kConfig, what + no_token + " and IMDSv1 is disabled (ec2_metadata_v1_disabled)");
  auto role = call("GET", "/latest/meta-data/iam/security-credentials/", auth);
  if (!role.ok()) return role.error.WithMessage(what + role.error.message());
  if (role.value.status != 200)
    return Error::HttpStatus(role.value.status,
                             what + "no instance role (HTTP " + std::to_string(role.value.status) + ")");
  // The first line alone counts: "roleA\nroleB" gives "roleA". Without a newline, find returns
  // npos and substr keeps the whole body.
  std::string name = TrimRight(role.value.body.substr(0, role.value.body.find('\n')));
  if (name.empty()) return Error(ErrorKind::kConfig, what + "no instance role");
  auto creds = call("GET", "/latest/meta-data/iam/security-credentials/" + UriEncode(name, false), auth);
  if (!creds.ok()) return creds.error.WithMessage(what + creds.error.message());
  if (creds.value.status != 200)
    return Error::HttpStatus(creds.value.status,
                             what + "role credentials answered HTTP " + std::to_string(creds.value.status));
  return CredentialsFromJson(creds.value.body, "instance metadata");
}

}  // namespace sdsync::aws
