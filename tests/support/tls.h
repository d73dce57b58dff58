// Test certificates and bcrypt hashes: a CA made with openssl in the test's
// own folder (removed with it), a server certificate for 127.0.0.1, ::1 and
// localhost, a client certificate of the same CA and one of another CA.
#pragma once

#include <crypt.h>

#include <cstdlib>
#include <string>

#include "tests/support/support.h"

namespace sdsync::testing {

struct TestPki {
  std::string ca, server_cert, server_key, client_cert, client_key, other_cert, other_key;
  bool ok = false;
};

inline TestPki MakeTestPki(const TempDir& dir) {
  TestPki p;
  const std::string d = dir.path() + "/";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  WriteFile(d + "server.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                              "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n");
  WriteFile(d + "client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  auto ca = [&](const std::string& name) {
    return "openssl req -x509" + key + " -keyout " + d + name + ".key -out " + d + name + ".pem -days 2 -subj /CN=" +
           name;
  };
  auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& ext) {
    return "openssl req" + key + " -keyout " + d + name + ".key -out " + d + name + ".csr -subj /CN=" + name +
           " && openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer +
           ".key -CAcreateserial -out " + d + name + ".pem -days 2 -extfile " + d + ext;
  };
  const std::string all = "(" + ca("test-ca") + " && " + ca("other-ca") + " && " +
                          leaf("server", "test-ca", "server.ext") + " && " + leaf("client", "test-ca", "client.ext") +
                          " && " + leaf("other", "other-ca", "client.ext") + ") >" + d + "openssl.log 2>&1";
  p.ok = std::system(all.c_str()) == 0;
  p.ca = d + "test-ca.pem";
  p.server_cert = d + "server.pem";
  p.server_key = d + "server.key";
  p.client_cert = d + "client.pem";
  p.client_key = d + "client.key";
  p.other_cert = d + "other.pem";
  p.other_key = d + "other.key";
  return p;
}

// A bcrypt hash of password at the lowest cost, for fast tests.
inline std::string Bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return hash != nullptr ? hash : "";
}

}  // namespace sdsync::testing
