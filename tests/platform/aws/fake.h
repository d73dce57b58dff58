// Starts tests/fakes/s3.py on loopback and reads back what it logged.
#pragma once

#include <rapidjson/document.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/aws/credentials_internal.h"
#include "tests/support/support.h"

namespace sdsync::aws {

// Credentials the fake knows unless a test adds others.
inline constexpr const char* kAccessKey = "AKIDFAKEEXAMPLE";
inline constexpr const char* kSecretKey = "fakeSecretKey/Do+Not+Leak/1234567890abc";

class Fake {
 public:
  explicit Fake(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", testing::SourceDir() + "/tests/fakes/s3.py",
                                     "--root", root.path(), "--log", dir.File("requests.log"),
                                     "--control", dir.File("mode"),
                                     "--cred", std::string(kAccessKey) + ":" + kSecretKey};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<testing::ServerProcess>(args);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  void SetMode(const std::string& mode) { testing::WriteFile(dir.File("mode"), mode + "\n"); }
  void Put(const std::string& bucket_key, const std::string& content) {
    std::string path = root.path() + "/" + bucket_key;
    for (size_t at = path.find('/', root.path().size() + 1); at != std::string::npos; at = path.find('/', at + 1))
      ::mkdir(path.substr(0, at).c_str(), 0755);
    testing::WriteFile(path, content);
  }
  // The logged requests of one route ("s3", "sts", "container", "imds").
  std::vector<rapidjson::Document> Requests(const std::string& route) const {
    std::vector<rapidjson::Document> out;
    std::string text;
    try {
      text = testing::ReadFile(dir.File("requests.log"));
    } catch (...) {
      return out;
    }
    size_t i = 0;
    while (i < text.size()) {
      size_t nl = text.find('\n', i);
      std::string line = text.substr(i, nl - i);
      i = nl == std::string::npos ? text.size() : nl + 1;
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (!d.HasParseError() && d.IsObject() && d.HasMember("route") && route == d["route"].GetString())
        out.push_back(std::move(d));
    }
    return out;
  }
  // An environment pointing every endpoint at the fake, with no shared
  // files and instance metadata off (tests never leave loopback).
  Environment Env(std::map<std::string, std::string> extra = {}) const {
    Environment e;
    e.vars = {{"AWS_CONFIG_FILE", dir.File("no-config")},
              {"AWS_SHARED_CREDENTIALS_FILE", dir.File("no-credentials")},
              {"AWS_EC2_METADATA_DISABLED", "true"},
              {"AWS_ENDPOINT_URL", Url()}};
    for (auto& [k, v] : extra) e.vars[k] = v;
    return e;
  }

  testing::TempDir dir;
  testing::TempDir root;
  std::unique_ptr<testing::ServerProcess> server;
};

}  // namespace sdsync::aws
