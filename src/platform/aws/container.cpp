// Container credentials: the agent's endpoint (relative URI) or a full URI
// limited to https, loopback and the agent's addresses, with an optional
// authorization token.
#include "platform/aws/credentials_internal.h"
#include "platform/aws/transport_internal.h"
#include "platform/http/http.h"

namespace sdsync::aws {

// The relative URI wins when both variables are set. Its host is fixed, so only the full URI goes
// through the host check.
Result<std::string> ContainerCredentialsUrl(const Environment& env) {
  if (const std::string rel = env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    return std::string("http://169.254.170.2") + (rel.front() == '/' ? "" : "/") + rel;
  }
  std::string full = env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return Error(ErrorKind::kConfig, "container credentials: not configured");
  auto u = ParseUrl(full);
  if (!u.ok()) return Error(ErrorKind::kConfig, "container credentials: " + u.error.message());
  const std::string& h = u.value.host;
  // Plain http passes only for these hosts, since the request may carry the token and the reply
  // carries keys.
  bool allowed = u.value.scheme == "https" || http::IsLoopbackHost(h) || h == "169.254.170.2" || h == "169.254.170.23" ||
                 h == "fd00:ec2::23";
  if (!allowed)
    return Error(ErrorKind::kRefused, "container credentials: " + http::RedactUrl(full) +
                                          " must use https or a loopback or container-agent address");
  return full;
}

Result<Credentials> ContainerCredentials(const ChainSettings& s) {
  auto url = ContainerCredentialsUrl(s.env);
  if (!url.ok()) return url.error;
  HttpRequest req;
  req.url = url.value;
  req.connect_timeout_ms = 2000;
  req.timeout_ms = 5000;
  std::string token;
  // A configured token file takes precedence, and failing to read it is an error, not a reason to
  // try the variable.
  if (std::string file = s.env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = ReadTokenFile(file, "container credentials: authorization token");
    if (!t.ok()) return t.error;
    // Trimmed before the line-break check, so a newline ending the file does not get the token
    // refused.
    token = TrimRight(t.value);
  } else {
    token = s.env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // A line break inside the value would end the Authorization header early and start another one.
  if (token.find_first_of("\r\n") != std::string::npos)
    return Error(ErrorKind::kRefused, "container credentials: authorization token holds a line break");
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  const std::string what = "container credentials " + http::RedactUrl(url.value) + ": ";
  auto resp = HttpCall(req);
  // The token is scrubbed from the finished message, so it cannot reach a log through a transport
  // error.
  if (!resp.ok()) return resp.error.WithMessage(http::ScrubSecrets(what + resp.error.message(), {token}));
  // Any status but 200 fails, and the message gives the number without quoting the body.
  if (resp.value.status != 200)
    return Error::HttpStatus(resp.value.status, what + "HTTP " + std::to_string(resp.value.status));
  Result<Credentials> c = CredentialsFromJson(resp.value.body, "container credentials");
  if (!c.ok()) c.error = c.error.WithMessage(http::ScrubSecrets(c.error.message(), {token}));
  return c;
}

}  // namespace sdsync::aws
