// The web configuration: every bad file is refused with its file, line and
// reason; then an endpoint behind TLS, client certificates and basic auth
// against good and bad clients.
#include "platform/metrics/web_config.h"

#include <curl/curl.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/metrics/endpoint.h"
#include "tests/support/support.h"
#include "tests/support/tls.h"

namespace sdsync::metrics {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Two tests cover loading the web configuration and serving under it. The first writes one YAML
// text after another to the same path, loads each and compares the whole error message, then loads
// the shipped example and a file with relative paths. The second starts one endpoint and sends it
// requests through Fetch, a small libcurl client whose Client record says which scheme,
// credentials and certificate to present. That endpoint keeps its port while its configuration is
// replaced, so the last requests meet new rules on the same socket. Both tests need the
// certificates from MakeTestPki and stop at once without them.
TEST(WebConfig, BadFilesAreRefusedWithFileLineAndReason) {
  TempDir dir;
  const testing::TestPki pki = testing::MakeTestPki(dir);
  ASSERT_TRUE(pki.ok) << testing::ReadFile(dir.File("openssl.log"));
  const std::string hash = testing::Bcrypt("pw");
  // A bcrypt hash is 60 characters: 7 for version and cost, 22 of salt and 31 of digest. With
  // anything else, the cases that embed the hash could fail for a reason other than the one they
  // name.
  ASSERT_EQ(hash.size(), 60u);
  WriteFile(dir.File("not-pem"), "hello\n");
  const std::string tls = "tls_server_config:\n  cert_file: " + pki.server_cert + "\n  key_file: " + pki.server_key + "\n";
  const std::string f = dir.File("web.yml");
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    // The whole message, compared for equality: the path in front and the line number count as
    // much as the reason.
    std::string error;
  } cases[] = {
      {"missing", "", "open " + f + ": no such file or directory"},
      {"empty", "\n", f + ": the file sets neither tls_server_config nor basic_auth_users"},
      {"malformed", "tls_server_config: [\n", f + ": yaml: line 2: did not find expected node content"},
      {"unknown top field", "basic_auth_users: {a: '" + hash + "'}\nhttp_server_config: {}\n",
       f + ": line 2: unknown field http_server_config"},
      {"unknown tls field", tls + "  cipher_suites: [x]\n", f + ": line 4: unknown field tls_server_config.cipher_suites"},
      {"no key", "tls_server_config:\n  cert_file: " + pki.server_cert + "\n",
       f + ": tls_server_config needs both cert_file and key_file"},
      {"unreadable cert", "tls_server_config:\n  cert_file: /nonexistent/c.pem\n  key_file: " + pki.server_key + "\n",
       f + ": line 2: tls_server_config.cert_file: open /nonexistent/c.pem: no such file or directory"},
      {"key of another certificate",
       "tls_server_config:\n  cert_file: " + pki.server_cert + "\n  key_file: " + pki.other_key + "\n",
       f + ": line 3: tls_server_config.cert_file and key_file: The certificate and the given key do not "
           "match."},
      {"not a certificate", "tls_server_config:\n  cert_file: " + dir.File("not-pem") + "\n  key_file: " + pki.server_key + "\n",
       f + ": line 3: tls_server_config.cert_file and key_file: Base64 decoding error."},
      {"unknown auth type", tls + "  client_auth_type: Sometimes\n",
       f + ": line 4: tls_server_config.client_auth_type: unknown type Sometimes"},
      {"verification without a CA", tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       f + ": line 4: tls_server_config.client_auth_type RequireAndVerifyClientCert needs a client_ca_file"},
      {"CA that is no CA", tls + "  client_ca_file: " + dir.File("not-pem") + "\n",
       f + ": line 4: tls_server_config.client_ca_file: holds no certificate"},
      {"unknown version", tls + "  min_version: SSL3\n",
       f + ": line 4: tls_server_config.min_version: unknown version SSL3 (TLS10, TLS11, TLS12 or TLS13)"},
      {"not a hash", "basic_auth_users:\n  alice: secret\n", f + ": line 2: basic_auth_users.alice: not a bcrypt hash"},
      {"a colon in a user", "basic_auth_users:\n  'a:b': '" + hash + "'\n",
       f + ": line 2: basic_auth_users: an empty user name or one with a colon"},
      {"users as a list", "basic_auth_users: [a]\n", f + ": line 1: basic_auth_users is not a mapping"},
  };
  for (const Case& c : cases) {
    ::unlink(f.c_str());
    // The last case's file is already gone, so a case with no text really meets a missing file. A
    // file without content therefore has to be written as a single newline.
    if (!c.text.empty()) WriteFile(f, c.text);
    auto web = LoadWebConfig(f);
    ASSERT_FALSE(web.ok()) << c.name;
    EXPECT_EQ(web.error.message(), c.error) << c.name;
    EXPECT_TRUE(web.error.Is(ErrorKind::kConfig)) << c.name;
    // Matters for the two cases whose file holds the hash: the error names the field or the line
    // but must not quote the secret beside it.
    EXPECT_EQ(web.error.message().find(hash), std::string::npos) << c.name << ": the hash is in the error";
  }
  // The example, with this test's certificate and key: its user's password
  // is the one its comment gives.
  std::string example = testing::ReadFile(testing::SourceDir() + "/examples/web.yml");
  // Both placeholder paths are 26 characters long, which is the count replaced here and on the
  // next line. If the example stopped naming one of them, find would give npos and replace would
  // throw, failing the test.
  example.replace(example.find("/etc/sdsync/tls/server.pem"), 26, pki.server_cert);
  example.replace(example.find("/etc/sdsync/tls/server.key"), 26, pki.server_key);
  WriteFile(f, example);
  auto shipped = LoadWebConfig(f);
  ASSERT_TRUE(shipped.ok()) << shipped.error.message();
  // Checked twice each way: a match once found must let in that pair only.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_TRUE(CheckPassword(*shipped.value, "prometheus", "change-me"));
    EXPECT_FALSE(CheckPassword(*shipped.value, "prometheus", "change-mf"));
    EXPECT_FALSE(CheckPassword(*shipped.value, "prometheus", "change-me "));
    EXPECT_FALSE(CheckPassword(*shipped.value, "other", "change-me"));
    // Joined without a separator, this pair spells the same text as the right one: prometheu +
    // schange-me equals prometheus + change-me. A remembered match keyed on the bare concatenation
    // would let it in.
    EXPECT_FALSE(CheckPassword(*shipped.value, "prometheu", "schange-me"));
  }

  // Relative paths are read beside the file.
  WriteFile(f, "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
  // Loading opens the certificate and key, as the unreadable case above shows, so success means
  // the bare names were found in the directory of web.yml, not in the working directory.
  auto web = LoadWebConfig(f);
  ASSERT_TRUE(web.ok()) << web.error.message();
  EXPECT_TRUE(web.value->tls());
  // With neither client_auth_type nor client_ca_file in the file, clients are not asked for a
  // certificate.
  EXPECT_EQ(web.value->client_auth, ClientAuth::kNone);
}

// The libcurl callback for both body and head. It is called repeatedly with pieces, so it appends,
// and it must return the full byte count: any other number makes libcurl abort the transfer. The
// last argument has to point to a std::string.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Client {
  std::string scheme = "https";
  std::string user;  // empty: no credentials
  std::string password;
  // Paths of the files to present. An empty cert leaves out both, whatever key holds.
  std::string cert, key;
};

// The status (0: no answer) and the answer's head.
long Fetch(int port, const std::string& path, const Client& c, const std::string& ca, std::string* head) {
  // The caller may reuse one string for several requests, as the end of the second test does; old
  // head lines must not remain in it.
  head->clear();
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = c.scheme + "://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Turns off proxies for all hosts, or a proxy set in the environment could receive the request
  // meant for the local port.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  // libcurl verifies the server by default, so a server certificate that this CA did not sign also
  // ends as status 0.
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, head);
  if (!c.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, c.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, c.password.c_str());
  }
  if (!c.cert.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, c.cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, c.key.c_str());
  }
  long status = 0;
  // A 401 or 404 is still a completed transfer and gives its status. Only a failed one, such as a
  // refused handshake or a timeout, leaves the 0.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

TEST(WebConfig, TlsClientCertificatesAndBasicAuth) {
  TempDir dir;
  const testing::TestPki pki = testing::MakeTestPki(dir);
  ASSERT_TRUE(pki.ok) << testing::ReadFile(dir.File("openssl.log"));
  const std::string password = "correct horse";
  // Every guard is on at once: TLS, a required client certificate and a password. The second user
  // makes sure that the lookup has more than one entry to choose from.
  WriteFile(dir.File("web.yml"), "tls_server_config:\n  cert_file: " + pki.server_cert + "\n  key_file: " +
                                     pki.server_key + "\n  client_ca_file: " + pki.ca +
                                     "\n  client_auth_type: RequireAndVerifyClientCert\n  min_version: TLS12\n"
                                     "basic_auth_users:\n  prom: '" + testing::Bcrypt(password) + "'\n  other: '" +
                                     testing::Bcrypt("other") + "'\n");
  auto web = LoadWebConfig(dir.File("web.yml"));
  ASSERT_TRUE(web.ok()) << web.error.message();
  EndpointOptions o;
  // Port 0 lets the system pick a free port, which is read back below through port().
  o.address = "127.0.0.1:0";
  o.metrics = [] { return std::string("m 1\n"); };
  o.web = web.value;
  auto e = Endpoint::Start(std::move(o));
  ASSERT_TRUE(e.ok()) << e.error.message();
  const int port = e.value->port();

  const Client good{"https", "prom", password, pki.client_cert, pki.client_key};
  // Each variant starts as a copy of the good client and then departs from it in one respect, so a
  // refusal has a single cause.
  Client no_credentials = good, wrong = good, unknown = good, plain = good, other_ca = good, no_cert = good;
  no_credentials.user.clear();
  wrong.password = "correct horsf";
  unknown.user = "nobody";
  plain.scheme = "http";
  other_ca.cert = pki.other_cert;
  other_ca.key = pki.other_key;
  no_cert.cert.clear();
  struct Case {
    const char* name;
    Client client;
    std::string path;
    long status;  // 0: no answer
  } cases[] = {
      {"good", good, "/metrics", 200},
      {"good, readiness", good, "/readyz", 200},
      {"good, unknown path", good, "/nope", 404},
      {"no credentials", no_credentials, "/metrics", 401},
      {"no credentials, readiness", no_credentials, "/readyz", 401},
      {"no credentials, liveness stays open", no_credentials, "/healthz", 200},
      {"no credentials, unknown path", no_credentials, "/nope", 401},
      {"wrong password", wrong, "/metrics", 401},
      {"unknown user", unknown, "/metrics", 401},
      {"plain HTTP to the TLS port", plain, "/metrics", 0},
      {"client certificate of another CA", other_ca, "/metrics", 0},
      {"no client certificate", no_cert, "/healthz", 0},
  };
  std::string refusal;  // the one head every 401 shares, date aside
  for (const Case& c : cases) {
    std::string head;
    // The expected statuses show the order of the checks. A bad certificate fails the handshake,
    // so even /healthz gives 0; next comes the password, from which /healthz is exempt; the path
    // is looked at last. So /nope is 404 with credentials and 401 without, which keeps unknown
    // paths hidden.
    EXPECT_EQ(Fetch(port, c.path, c.client, pki.ca, &head), c.status) << c.name << "\n" << head;
    if (c.status != 401) continue;
    EXPECT_NE(head.find("\r\nWWW-Authenticate: Basic realm=\"sdsync\"\r\n"), std::string::npos) << c.name << head;
    // The date may change between two answers, so only what stands before it is compared; a head
    // without a date would be compared whole.
    const std::string without_date = head.substr(0, head.find("Date: "));
    // The first 401 sets the pattern. The later ones must equal it, so a client cannot tell an
    // unknown user from a wrong password.
    if (refusal.empty()) refusal = without_date;
    EXPECT_EQ(without_date, refusal) << c.name;
  }

  // A new configuration on the same socket: basic auth only, plain HTTP.
  WriteFile(dir.File("web2.yml"), "basic_auth_users:\n  prom: '" + testing::Bcrypt(password) + "'\n");
  auto web2 = LoadWebConfig(dir.File("web2.yml"));
  ASSERT_TRUE(web2.ok()) << web2.error.message();
  ASSERT_FALSE(e.value->SetWebConfig(web2.value));
  std::string head;
  // Still carries the client certificate, which plain HTTP has no use for.
  Client http = good;
  http.scheme = "http";
  EXPECT_EQ(Fetch(port, "/metrics", http, pki.ca, &head), 200) << head;
  http.password = "x";
  EXPECT_EQ(Fetch(port, "/metrics", http, pki.ca, &head), 401) << head;
  // The client that got 200 before now starts a handshake with a plain HTTP server and gets no
  // answer.
  EXPECT_EQ(Fetch(port, "/metrics", good, pki.ca, &head), 0) << "TLS after the switch to plain HTTP";
}

}  // namespace
}  // namespace sdsync::metrics
