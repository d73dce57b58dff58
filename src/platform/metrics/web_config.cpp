// The web configuration is strict where the service file is lenient: an
// unknown field may be a protection the operator believes is on, so it stops
// the start instead of being skipped.
#include "platform/metrics/web_config.h"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/io/read_file.h"
#include "platform/yaml/yaml.h"

namespace sdsync::metrics {
namespace {

using yaml::Kind;
using yaml::NodeId;

constexpr size_t kMaxWebConfigBytes = 1 << 20;
constexpr size_t kMaxPemBytes = 1 << 20;

// The settings' rule: relative paths are read from the folder of the file
// that names them.
std::string Beside(const std::string& config_path, const std::string& path) {
  // An empty path comes back empty, so a setting left out is not turned into the folder itself.
  if (path.empty() || path.front() == '/') return path;
  const size_t slash = config_path.rfind('/');
  // The slash stays in the prefix: "/etc/sd/web.yml" naming "tls/cert.pem" gives
  // "/etc/sd/tls/cert.pem". A config path without a slash lies in the working directory, so the
  // path already fits.
  return slash == std::string::npos ? path : config_path.substr(0, slash + 1) + path;
}

// Walks the parsed document and fills a WebConfig. Users are stored as they are met, while TLS
// settings are gathered first and judged by Tls once the whole mapping is read, because they
// depend on each other and may come in any order. It holds references to the path and the
// document, so both must outlive it.
class Reader {
 public:
  Reader(const std::string& path, const yaml::Document& doc) : path_(path), doc_(doc) {}

  // REQUIRES: out is fresh, for Tls takes empty priorities to mean that no version matched. After
  // an error out may be partly filled and must be dropped, as LoadWebConfig does.
  Error Read(WebConfig* out) {
    const NodeId root = doc_.Resolve(doc_.root());
    if (doc_.node(root).kind == Kind::kScalar && doc_.IsNull(root)) {
      return Error(ErrorKind::kConfig, path_ + ": the file sets neither tls_server_config nor basic_auth_users");
    }
    TlsSettings tls;
    bool tls_section = false;
    Error e = Mapping(root, "", [&](std::string_view key, NodeId key_node, NodeId value) -> Error {
      if (key == "tls_server_config") {
        // Set even when the section has no fields, so "tls_server_config: {}" reaches Tls and
        // fails for want of a certificate instead of starting as plain HTTP.
        tls_section = true;
        return Mapping(value, "tls_server_config.", [&](std::string_view k, NodeId kn, NodeId v) -> Error {
          Setting* s = k == "cert_file"          ? &tls.cert
                       : k == "key_file"         ? &tls.key
                       : k == "client_ca_file"   ? &tls.ca
                       : k == "client_auth_type" ? &tls.auth
                       : k == "min_version"      ? &tls.min_version
                                                 : nullptr;
          const std::string name = "tls_server_config." + std::string(k);
          if (s == nullptr) return Unknown(kn, name);
          // Tls sees no nodes, so the key's line is kept here for its error messages.
          s->line = Line(kn);
          return Text(v, name, &s->value);
        });
      }
      if (key == "basic_auth_users") {
        return Mapping(value, "basic_auth_users.", [&](std::string_view user, NodeId kn, NodeId v) -> Error {
          std::string hash;
          const std::string field = "basic_auth_users." + std::string(user);
          if (Error te = Text(v, field, &hash)) return te;
          // Basic auth sends "user:password" and splits at the first colon, so a name holding one
          // could not be matched.
          if (user.empty() || user.find(':') != std::string_view::npos) {
            return At(kn, "basic_auth_users: an empty user name or one with a colon");
          }
          if (Error he = CheckHash(hash)) return At(v, field + ": " + he.message());
          out->users.emplace(std::string(user), std::move(hash));
          return Ok();
        });
      }
      return Unknown(key_node, std::string(key));
    });
    if (e) return e;
    // Also the case for an empty basic_auth_users mapping: it protects nothing, so it counts as
    // not set.
    if (!tls_section && out->users.empty()) {
      return Error(ErrorKind::kConfig, path_ + ": the file sets neither tls_server_config nor basic_auth_users");
    }
    // With users alone cert_pem stays empty, and tls() then reports plain HTTP.
    if (!tls_section) return Ok();
    return Tls(tls, out);
  }

 private:
  struct Setting {
    std::string value;
    int line = 0;
  };
  struct TlsSettings {
    Setting cert, key, ca, auth, min_version;
  };
  using Field = std::function<Error(std::string_view key, NodeId key_node, NodeId value)>;

  int Line(NodeId id) const { return static_cast<int>(doc_.node(id).line); }

  Error At(NodeId id, const std::string& what) const { return AtLine(Line(id), what); }
  Error AtLine(int line, const std::string& what) const {
    return Error(ErrorKind::kConfig, path_ + ": line " + std::to_string(line) + ": " + what);
  }
  Error Unknown(NodeId key, const std::string& name) const { return At(key, "unknown field " + name); }

  // Calls field for each pair in file order and stops at its first error. where is the prefix of
  // the section with its final dot, which is cut for the message: "tls_server_config." gives
  // "tls_server_config is not a mapping". An empty where means the root.
  Error Mapping(NodeId id, std::string_view where, const Field& field) const {
    const NodeId n = doc_.Resolve(id);
    if (doc_.node(n).kind != Kind::kMapping) {
      return At(n, where.empty() ? std::string("the file is not a mapping")
                                 : std::string(where.substr(0, where.size() - 1)) + " is not a mapping");
    }
    const auto kids = doc_.Children(n);
    // Children alternate key and value, hence steps of two. The value is handed on unresolved;
    // Mapping and Text resolve what they are given.
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const NodeId key = doc_.Resolve(kids[i]);
      if (doc_.node(key).kind != Kind::kScalar) return At(key, "a key is not a text");
      if (Error e = field(doc_.Text(key), key, kids[i + 1])) return e;
    }
    return Ok();
  }

  Error Text(NodeId id, const std::string& name, std::string* out) const {
    const NodeId n = doc_.Resolve(id);
    if (doc_.node(n).kind != Kind::kScalar) return At(n, name + " is not a text");
    // A key without a value reads as an empty text, so "cert_file:" is treated like a missing
    // cert_file, and a user without a hash fails in CheckHash.
    if (doc_.IsNull(n)) {
      out->clear();
    } else {
      out->assign(doc_.Text(n));
    }
    return Ok();
  }

  static Error CheckHash(const std::string& hash) {
    // A bcrypt hash is 60 characters: 7 for a prefix such as "$2b$10$", 22 of salt and 31 of
    // digest.
    if (hash.size() != 60 || !(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
      return Error(ErrorKind::kConfig, "not a bcrypt hash");
    }
    crypt_data data{};
    // Hashing an empty password lets libcrypt itself judge the cost and salt. An accepted setting
    // comes back as the first 7 + 22 = 29 characters of the result. This costs one full bcrypt per
    // user at load.
    const char* out = crypt_rn("", hash.c_str(), &data, sizeof data);
    // The setting part: "$2b$", the cost, "$" and 22 bytes of salt.
    if (out == nullptr || std::strncmp(out, hash.c_str(), 29) != 0) {
      return Error(ErrorKind::kConfig, "not a bcrypt hash");
    }
    return Ok();
  }

  Result<std::string> Pem(const Setting& file, const std::string& name) const {
    Result<std::string> text = io::ReadFile(Beside(path_, file.value), kMaxPemBytes);
    if (!text.ok()) return AtLine(file.line, name + ": " + text.error.message());
    return text;
  }

  // Checks the settings against each other and tries the PEM texts in a GnuTLS credential that
  // lives for this call alone; what out receives is the texts, not the credential.
  Error Tls(const TlsSettings& tls, WebConfig* out) const {
    if (tls.cert.value.empty() || tls.key.value.empty()) {
      return Error(ErrorKind::kConfig, path_ + ": tls_server_config needs both cert_file and key_file");
    }
    Result<std::string> cert = Pem(tls.cert, "tls_server_config.cert_file");
    if (!cert.ok()) return cert.error;
    Result<std::string> key = Pem(tls.key, "tls_server_config.key_file");
    if (!key.ok()) return key.error;

    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) != GNUTLS_E_SUCCESS) {
      return Error(ErrorKind::kIo, path_ + ": cannot set up TLS");
    }
    // Frees the credential on each of the returns below.
    struct Free {
      gnutls_certificate_credentials_t c;
      ~Free() { gnutls_certificate_free_credentials(c); }
    } free_cred{cred};
    // GnuTLS wants a non-const pointer even for input. The datum borrows the text, so the string
    // must stay in place while it is used.
    auto datum = [](const std::string& text) {
      return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                            static_cast<unsigned>(text.size())};
    };
    const gnutls_datum_t c = datum(cert.value), k = datum(key.value);
    // Fails as well when the key does not belong to the certificate. Success can be a positive
    // number, so the test is for negative values.
    if (int r = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM); r < 0) {
      return AtLine(tls.key.line, "tls_server_config.cert_file and key_file: " + std::string(gnutls_strerror(r)));
    }

    const std::string& type = tls.auth.value;
    static const std::pair<const char*, ClientAuth> kTypes[] = {
        {"NoClientCert", ClientAuth::kNone},
        {"RequestClientCert", ClientAuth::kRequest},
        {"RequireAnyClientCert", ClientAuth::kRequireAny},
        {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
        {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
    };
    bool known = false;
    for (const auto& [name, auth] : kTypes) {
      if (type == name) {
        known = true;
        out->client_auth = auth;
      }
    }
    // A client CA without a type: the CA was given to be checked against.
    if (type.empty()) {
      known = true;
      out->client_auth = tls.ca.value.empty() ? ClientAuth::kNone : ClientAuth::kRequireAndVerify;
    }
    if (!known) return AtLine(tls.auth.line, "tls_server_config.client_auth_type: unknown type " + type);
    // A CA without a type became kRequireAndVerify above, so NoClientCert was written out here and
    // auth.line is set.
    if (out->client_auth == ClientAuth::kNone && !tls.ca.value.empty()) {
      return AtLine(tls.auth.line, "tls_server_config.client_auth_type NoClientCert with a client_ca_file");
    }
    if (out->client_auth != ClientAuth::kNone) {
      // Even the types that do not check the certificate need a CA here.
      if (tls.ca.value.empty()) {
        return AtLine(tls.auth.line, "tls_server_config.client_auth_type " + type + " needs a client_ca_file");
      }
      Result<std::string> ca = Pem(tls.ca, "tls_server_config.client_ca_file");
      if (!ca.ok()) return ca.error;
      const gnutls_datum_t a = datum(ca.value);
      // Returns how many certificates were read, so 0 is a readable text without one and has no
      // GnuTLS error to show.
      const int n = gnutls_certificate_set_x509_trust_mem(cred, &a, GNUTLS_X509_FMT_PEM);
      if (n <= 0) {
        return AtLine(tls.ca.line, "tls_server_config.client_ca_file: " +
                                       std::string(n < 0 ? gnutls_strerror(n) : "holds no certificate"));
      }
      out->client_ca_pem = std::move(ca.value);
    }

    // Go's names; TLS 1.2 unless set, as exporters do.
    static const std::pair<const char*, const char*> kVersions[] = {
        {"TLS13", "+VERS-TLS1.3"},
        {"TLS12", "+VERS-TLS1.3:+VERS-TLS1.2"},
        {"TLS11", "+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1"},
        {"TLS10", "+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0"},
    };
    const std::string version = tls.min_version.value.empty() ? "TLS12" : tls.min_version.value;
    for (const auto& [name, allowed] : kVersions) {
      // All versions are removed first, then the allowed ones added back. An unset min_version
      // becomes TLS12 and gives "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2".
      if (version == name) out->priorities = std::string("NORMAL:-VERS-ALL:") + allowed;
    }
    if (out->priorities.empty()) {
      return AtLine(tls.min_version.line, "tls_server_config.min_version: unknown version " + version +
                                              " (TLS10, TLS11, TLS12 or TLS13)");
    }
    // Moved last, because the datums above point into these strings.
    out->cert_pem = std::move(cert.value);
    out->key_pem = std::move(key.value);
    return Ok();
  }

  const std::string& path_;
  const yaml::Document& doc_;
};

bool Bcrypt(std::string_view password, const std::string& hash) {
  // Big (32 KiB): one per thread; only the endpoint's thread checks passwords.
  thread_local crypt_data data;
  // libcrypt needs a zeroed work area before its first use.
  std::memset(&data, 0, sizeof data);
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), &data, sizeof data);
  // The lengths are compared first so that CRYPTO_memcmp reads inside both texts.
  const bool same = out != nullptr && std::strlen(out) == hash.size() &&
                    CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  // The work area holds traces of the password. out points into it, so the comparison must come
  // before; a plain memset here could be optimized away.
  OPENSSL_cleanse(&data, sizeof data);
  return same;
}

}  // namespace

Result<std::shared_ptr<const WebConfig>> LoadWebConfig(const std::string& path) {
  Result<std::string> text = io::ReadFile(path, kMaxWebConfigBytes);
  if (!text.ok()) return Error(ErrorKind::kConfig, text.error.message());
  Result<yaml::Document> doc = yaml::Parse(text.value);
  if (!doc.ok()) {
    // The parser's message for a text with no document; it gets the same error as a file that sets
    // nothing.
    if (doc.error.message() == "EOF") {
      return Error(ErrorKind::kConfig, path + ": the file sets neither tls_server_config nor basic_auth_users");
    }
    return Error(ErrorKind::kConfig, path + ": " + doc.error.message());
  }
  auto web = std::make_shared<WebConfig>();
  if (Error e = Reader(path, doc.value).Read(web.get())) return e;
  return std::shared_ptr<const WebConfig>(std::move(web));
}

MatchedCredentials::MatchedCredentials() {
  // Without randomness nothing is ever taken as matched (see Has).
  key_ok_ = RAND_bytes(key_, sizeof key_) == 1;
}
MatchedCredentials::~MatchedCredentials() { OPENSSL_cleanse(key_, sizeof key_); }

MatchedCredentials::Digest MatchedCredentials::Of(std::string_view user, std::string_view password) const {
  // The user's length first: no pair of user and password reads as another.
  std::string text = std::to_string(user.size());
  // User "ab" with password "c" gives "2:abc", while "a" with "bc" gives "1:abc"; without the
  // length both would be "abc".
  text.push_back(':');
  text.append(user).append(password);
  Digest d{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data(),
       &n);
  // The text holds the password in clear, so it is wiped before its memory is released.
  OPENSSL_cleanse(text.data(), text.size());
  return d;
}

bool MatchedCredentials::Has(const Digest& d) const {
  std::lock_guard lock(mu_);
  return key_ok_ && std::find(seen_.begin(), seen_.end(), d) != seen_.end();
}

void MatchedCredentials::Add(const Digest& d) {
  std::lock_guard lock(mu_);
  // With 64 digests held, the next one empties the list and stands alone; the other pairs each
  // cost one more bcrypt.
  if (seen_.size() >= kMax) seen_.clear();
  seen_.push_back(d);
}

bool CheckPassword(const WebConfig& web, std::string_view user, std::string_view password) {
  // Must come first: the unknown-user branch below takes the first entry of users.
  if (web.users.empty()) return false;
  const auto it = web.users.find(user);
  if (it == web.users.end()) {
    // The same work as for a wrong password, so the time does not tell
    // which user names exist.
    (void)Bcrypt(password, web.users.begin()->second);
    return false;
  }
  const MatchedCredentials::Digest digest = web.matched.Of(user, password);
  // Changing a user's password gives another digest, so a hit means this very pair passed bcrypt
  // under this record.
  if (web.matched.Has(digest)) return true;
  if (!Bcrypt(password, it->second)) return false;
  // Reached after a bcrypt match alone, so wrong passwords neither enter the record nor push out
  // good ones.
  web.matched.Add(digest);
  return true;
}

}  // namespace sdsync::metrics
