// Starts tests/fakes/s3.py on loopback and reads back what it logged.
#pragma once

#include <rapidjson/document.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/aws/aws.h"
#include "platform/aws/credentials_internal.h"
#include "tests/support/fakes.h"
#include "tests/support/support.h"

namespace sdsync::aws {

// Credentials the fake knows unless a test adds others.
inline constexpr const char* kAccessKey = "AKIDFAKEEXAMPLE";
inline constexpr const char* kSecretKey = "fakeSecretKey/Do+Not+Leak/1234567890abc";

class Fake {
 public:
  explicit Fake(std::vector<std::string> extra = {}) : s3(kAccessKey, kSecretKey, Args(dir, std::move(extra))) {}
  std::string Url() const { return s3.Url(); }
  void SetMode(const std::string& mode) { testing::WriteFile(dir.File("mode"), mode + "\n"); }
  void Put(const std::string& bucket_key, const std::string& content) { s3.Put(bucket_key, content); }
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
  // Env() and the known key pair in this process's environment, for a
  // suite whose code under test reads the environment itself.
  void SetProcessEnv() const {
    for (const auto& [k, v] : Env().vars) setenv(k.c_str(), v.c_str(), 1);
    setenv("AWS_ACCESS_KEY_ID", kAccessKey, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kSecretKey, 1);
    unsetenv("AWS_PROFILE");
  }

  testing::TempDir dir;
  testing::S3Fake s3;

 private:
  static std::vector<std::string> Args(const testing::TempDir& dir, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--log", dir.File("requests.log"), "--control", dir.File("mode")});
    return extra;
  }
};

// A CSV select request over the bucket "inventory", as the S3 job builds
// one.
inline SelectRequest Csv(const std::string& key, const std::string& fd, const std::string& rd) {
  SelectRequest r;
  r.bucket = "inventory";
  r.key = key;
  r.expression = "SELECT * FROM S3Object";
  r.expression_type = "SQL";
  r.file_header_info = "USE";
  r.field_delimiter = fd;
  r.record_delimiter = rd;
  return r;
}

}  // namespace sdsync::aws
