// The python fakes of tests/fakes/ started from C++ tests. Each binds a free
// loopback port and prints it as its first line; the constructor waits for
// that line (at most 20 s, throwing when the fake ends or stays silent) and
// the destructor stops the fake's process group (SIGTERM, then SIGKILL
// after 2 s).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace sdsync::testing {

// tests/fakes/netbox.py accepting only "Authorization: Token <token>" (an
// added --token replaces it). Every request is logged to a file of its own.
class NetboxFake {
 public:
  NetboxFake(const std::string& token, const std::vector<std::string>& args);
  int port() const { return server_.port(); }
  // "<host>:<port>", the form of the netbox.fqdn setting.
  std::string HostPort(const std::string& host = "127.0.0.1") const;
  // The logged requests, one JSON object a line, in order.
  std::vector<std::string> RequestLines() const;

 private:
  TempDir dir_;
  ServerProcess server_;
};

// tests/fakes/s3.py serving the objects of a directory of its own (bucket/key
// under root()), knowing the key pair access_key:secret (more with --cred).
class S3Fake {
 public:
  S3Fake(const std::string& access_key, const std::string& secret, const std::vector<std::string>& args = {});
  int port() const { return server_.port(); }
  std::string Url() const;
  const std::string& root() const { return root_.path(); }
  // Stores content as the object bucket_key ("bucket/folder/name").
  void Put(const std::string& bucket_key, const std::string& content) const;
  // The key pair and the fake as every endpoint, added to env.
  void AddTo(std::map<std::string, std::string>& env) const;

 private:
  std::string access_key_, secret_;
  TempDir root_;
  ServerProcess server_;
};

// tests/fakes/hostile.py answering every request as its --mode says.
class HostileFake {
 public:
  explicit HostileFake(const std::vector<std::string>& args);
  int port() const { return server_.port(); }

 private:
  ServerProcess server_;
};

}  // namespace sdsync::testing
