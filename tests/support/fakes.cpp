/*
 * Starts the Python fakes as child processes and gives C++ tests their addresses, logs and
 * credentials. Each constructor builds its command line through Command and passes it to a
 * ServerProcess member, whose port the address methods use. The temporary directories are declared
 * before the server, so they exist when the command line is built and are removed only after the
 * process has stopped.
 */
#include "tests/support/fakes.h"

#include <sys/stat.h>

#include <sstream>

namespace sdsync::testing {
namespace {

// The caller's args go last, so that a repeated option can override one from head.
std::vector<std::string> Command(const std::string& script, std::vector<std::string> head,
                                 const std::vector<std::string>& args) {
  head.insert(head.begin(), {"/usr/bin/python3", SourceDir() + "/tests/fakes/" + script});
  head.insert(head.end(), args.begin(), args.end());
  return head;
}

}  // namespace

NetboxFake::NetboxFake(const std::string& token, const std::vector<std::string>& args)
    : server_(Command("netbox.py", {"--token", "Token " + token, "--log", dir_.File("requests.log")}, args)) {}

std::string NetboxFake::HostPort(const std::string& host) const { return host + ":" + std::to_string(port()); }

std::vector<std::string> NetboxFake::RequestLines() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(dir_.File("requests.log")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

S3Fake::S3Fake(const std::string& access_key, const std::string& secret, const std::vector<std::string>& args)
    : access_key_(access_key),
      secret_(secret),
      server_(Command("s3.py", {"--root", root_.path(), "--cred", access_key + ":" + secret}, args)) {}

std::string S3Fake::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void S3Fake::Put(const std::string& bucket_key, const std::string& content) const {
  const std::string path = root() + "/" + bucket_key;
  // Creates each parent directory in turn: "b/f/n" makes b, then b/f. The result is ignored
  // because a directory may exist already.
  for (size_t at = path.find('/', root().size() + 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
  WriteFile(path, content);
}

void S3Fake::AddTo(std::map<std::string, std::string>& env) const {
  env["AWS_ACCESS_KEY_ID"] = access_key_;
  env["AWS_SECRET_ACCESS_KEY"] = secret_;
  env["AWS_ENDPOINT_URL"] = Url();
}

HostileFake::HostileFake(const std::vector<std::string>& args) : server_(Command("hostile.py", {}, args)) {}

}  // namespace sdsync::testing
