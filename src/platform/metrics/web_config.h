// The endpoint's protection, read from a web configuration file in the
// format Prometheus exporters share: TLS (server certificate, optional
// client certificates) and basic auth users with bcrypt hashes.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace sdsync::metrics {

enum class ClientAuth {
  kNone,             // NoClientCert
  kRequest,          // RequestClientCert: asked for, neither required nor checked
  kRequireAny,       // RequireAnyClientCert: required, not checked
  kVerifyIfGiven,    // VerifyClientCertIfGiven
  kRequireAndVerify  // RequireAndVerifyClientCert
};

// User and password pairs that matched, each kept as an HMAC-SHA-256 under
// a key drawn for this record alone: a scraper's every request would
// otherwise cost a bcrypt (about 50 ms) on the endpoint's thread. A reload
// reads a new record, so a changed or removed user is never let in by it.
class MatchedCredentials {
 public:
  using Digest = std::array<unsigned char, 32>;
  MatchedCredentials();
  ~MatchedCredentials();
  MatchedCredentials(const MatchedCredentials&) = delete;
  MatchedCredentials& operator=(const MatchedCredentials&) = delete;
  Digest Of(std::string_view user, std::string_view password) const;
  bool Has(const Digest& d) const;
  void Add(const Digest& d);

 private:
  static constexpr size_t kMax = 64;  // then forgotten and found again
  unsigned char key_[32];
  bool key_ok_ = true;
  mutable std::mutex mu_;
  std::vector<Digest> seen_;
};

struct WebConfig {
  // Empty cert_pem: plain HTTP. The PEM texts stay alive as long as the
  // record, for the HTTP server reads them where they lie.
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;
  ClientAuth client_auth = ClientAuth::kNone;
  // A GnuTLS priority string for min_version.
  std::string priorities;
  // User name to bcrypt hash; empty: no basic auth.
  std::map<std::string, std::string, std::less<>> users;
  mutable MatchedCredentials matched;

  bool tls() const { return !cert_pem.empty(); }
};

// Reads and checks the whole file: its fields, the certificate and key (as
// a pair), the client CA and every hash. Errors name the file, and the line
// where one applies: "<path>: line 3: unknown field tls_server_config.foo".
// Can be called again (a reload) while an endpoint serves the old record.
Result<std::shared_ptr<const WebConfig>> LoadWebConfig(const std::string& path);

// Whether user and password match one of users. Takes as long for an
// unknown user as for a known one with a wrong password (a bcrypt against
// another user's hash), and compares hashes in constant time.
bool CheckPassword(const WebConfig& web, std::string_view user, std::string_view password);

}  // namespace sdsync::metrics
