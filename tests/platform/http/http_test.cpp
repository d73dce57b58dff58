// The HTTP client against real loopback servers: the headers that go out,
// status texts, connection reuse, redirects and the Authorization rule,
// error texts, TLS verification, and proxies through a real tinyproxy.
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

extern char** environ;

namespace sdsync::http {
namespace {

using sdsync::testing::FreePort;
using sdsync::testing::ReadFile;
using sdsync::testing::ServerProcess;
using sdsync::testing::SourceDir;
using sdsync::testing::TempDir;

struct Logged {
  std::string path, query, host;
  int peer = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* Header(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
    return nullptr;
  }
};

// The fake NetBox as a plain HTTP server that records every request.
struct Fake {
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  explicit Fake(std::vector<std::string> extra) {
    std::vector<std::string> args{SourceDir() + "/tests/fakes/netbox.py", "--generate-devices", "2",
                                  "--log", dir.File("requests.log")};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(args);
  }
  std::string Url(const std::string& host = "127.0.0.1", const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(server->port()) + "/api/dcim/devices?region=";
  }
  std::vector<Logged> Requests() const {
    std::vector<Logged> out;
    std::istringstream in(ReadFile(dir.File("requests.log")));
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      Logged r;
      r.path = d["path"].GetString();
      r.query = d["query"].GetString();
      r.host = d["host"].GetString();
      r.peer = d["peer"].GetInt();
      for (const auto& h : d["headers"].GetArray()) r.headers.emplace_back(h[0].GetString(), h[1].GetString());
      out.push_back(std::move(r));
    }
    return out;
  }
};

// The whole body into *body (cleared first).
Error Fetch(Client& client, const Request& request, ResponseHead* head, std::string* body) {
  body->clear();
  Result<std::unique_ptr<Body>> opened = client.Open(request);
  if (!opened.ok()) return opened.error;
  *head = opened.value->head();
  char buf[4096];
  for (;;) {
    Result<size_t> got = opened.value->Read(buf, sizeof buf);
    if (!got.ok()) return got.error;
    if (got.value == 0) return Ok();
    body->append(buf, got.value);
  }
}

Request Get(const std::string& url, const std::string& auth = "Token secret-token") {
  Request r;
  r.url = url;
  r.headers.push_back({"Authorization", auth});
  return r;
}

TEST(HttpClient, SendsOnlyHostAndGivenHeadersAndReusesTheConnection) {
  Fake fake({});
  Client client;
  for (int i = 0; i < 2; ++i) {
    ResponseHead head;
    std::string body;
    ASSERT_FALSE(Fetch(client, Get(fake.Url()), &head, &body));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.status_text, "200 OK");
    EXPECT_NE(body.find("\"results\""), std::string::npos);
  }
  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const Logged& r : reqs) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization"}));
    EXPECT_EQ(*r.Header("Authorization"), "Token secret-token");
  }
  EXPECT_EQ(reqs[0].peer, reqs[1].peer) << "the second request should reuse the connection";
}

// Send returns once the request has left: the server has it, on the
// connection kept from before, while nobody waits for the answer; Receive
// then takes the answer, or what stopped Send.
TEST(HttpClient, SendLetsTheRequestLeaveBeforeTheAnswerIsAwaited) {
  Fake fake({"--delay", "0.5"});
  Client client;
  ResponseHead head;
  std::string body;
  ASSERT_FALSE(Fetch(client, Get(fake.Url()), &head, &body));
  client.Send(Get(fake.Url()));
  for (int i = 0; i < 100 && fake.Requests().size() < 2; ++i) usleep(20000);
  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u) << "the second request should have reached the server before Receive";
  EXPECT_EQ(reqs[0].peer, reqs[1].peer);
  Result<std::unique_ptr<Body>> answer = client.Receive();
  ASSERT_TRUE(answer.ok()) << answer.error.message();
  EXPECT_EQ(answer.value->head().status, 200);
  answer.value.reset();

  client.Send(Get(fake.Url(), "Token a\nb"));
  answer = client.Receive();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error.Is(ErrorKind::kRefused)) << answer.error.message();
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST(HttpClient, PostSendsBodyAndOnlyGivenHeaders) {
  Fake fake({});
  Client client;
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(fake.server->port()) + "/echo?select&select-type=2";
  r.headers = {{"X-Test", "1"}, {"Empty", ""}};
  r.body = "<a>b</a>";
  ResponseHead head;
  std::string body;
  ASSERT_FALSE(Fetch(client, r, &head, &body));
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.Find("content-type"), nullptr);
  rapidjson::Document d;
  d.Parse(body.c_str());
  ASSERT_TRUE(d.IsObject()) << body;
  EXPECT_STREQ(d["path"].GetString(), "/echo?select&select-type=2");
  EXPECT_STREQ(d["body"].GetString(), "<a>b</a>");
  std::vector<std::string> headers;
  for (const auto& h : d["headers"].GetArray())
    headers.push_back(std::string(h[0].GetString()) + "=" + h[1].GetString());
  EXPECT_EQ(headers, (std::vector<std::string>{"Host=127.0.0.1:" + std::to_string(fake.server->port()), "X-Test=1",
                                               "Empty=", "Content-Length=8"}));
}

TEST(HttpClient, StatusTextAsSentAndBodyDiscarded) {
  struct Case {
    const char* fail;
    const char* text;
  } cases[] = {{"devices:1:404", "404 Not Found"}, {"devices:1:503", "503 Service Unavailable"},
               {"devices:1:204", "204 No Content"}};
  for (const Case& c : cases) {
    Fake fake({"--fail", c.fail});
    Client client;
    Result<std::unique_ptr<Body>> opened = client.Open(Get(fake.Url()));
    ASSERT_TRUE(opened.ok()) << c.fail << ": " << opened.error.message();
    EXPECT_EQ(opened.value->head().status_text, c.text);
    opened.value.reset();  // dropped unread, with no error to report
  }
}

TEST(HttpClient, RedirectsAndTheAuthorizationRule) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool auth_on_last;
    size_t requests;
    const char* error;  // empty: success
  } cases[] = {
      {"relative, same host", {"--redirect", "relative"}, true, 2, ""},
      {"subdomain", {"--redirect", "host", "--redirect-host", "sub.localhost:{port}"}, true, 2, ""},
      {"other host", {"--redirect", "host", "--redirect-host", "127.0.0.1:{port}"}, false, 2, ""},
      {"ten in a row", {"--redirect", "relative", "--redirect-count", "10"}, true, 11, ""},
      {"eleven in a row", {"--redirect", "relative", "--redirect-count", "11"}, true, 11,
       "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    Fake fake(c.args);
    Client client;
    ResponseHead head;
    std::string body;
    const Error err = Fetch(client, Get(fake.Url("localhost")), &head, &body);
    const auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.name;
    EXPECT_NE(reqs[0].Header("Authorization"), nullptr) << c.name;
    EXPECT_EQ(reqs.back().Header("Authorization") != nullptr, c.auth_on_last) << c.name;
    if (*c.error == '\0') {
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(head.status, 200) << c.name;
      EXPECT_EQ(reqs.back().path, "/r/api/dcim/devices") << c.name;
      EXPECT_EQ(reqs.back().query, "region=") << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err.Is(ErrorKind::kRefused)) << c.name;
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(err.message().find("secret-token"), std::string::npos) << err.message();
    }
  }
}

TEST(HttpClient, ErrorTextsHideSecrets) {
  const int port = FreePort();
  Client client;
  ResponseHead head;
  std::string body;
  const Error refused = Fetch(client, 
      Get("http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/api?x=1"), &head, &body);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Is(ErrorKind::kNoResponse)) << refused.message();
  EXPECT_EQ(refused.message().rfind("GET http://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/api?x=1: ", 0), 0u)
      << refused.message();
  EXPECT_EQ(refused.message().find("hunter2"), std::string::npos);
  EXPECT_EQ(refused.message().find("secret-token"), std::string::npos);

  const Error bad_header = Fetch(client, Get("http://127.0.0.1:1/", "Token abc\r\nX-Evil: 1"), &head, &body);
  ASSERT_TRUE(bad_header);
  EXPECT_TRUE(bad_header.Is(ErrorKind::kRefused));
  EXPECT_EQ(bad_header.message(), "GET http://127.0.0.1:1/: invalid header field value for \"Authorization\"");
  Request named = Get("http://127.0.0.1:1/");
  named.headers.push_back({"X-A: b", "c"});
  const Error bad_name = Fetch(client, named, &head, &body);
  EXPECT_TRUE(bad_name.Is(ErrorKind::kRefused));
  EXPECT_EQ(bad_name.message(), "GET http://127.0.0.1:1/: invalid header field name");
}

TEST(HttpClient, RedactUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://u:p@h/x", "http://u:xxxxx@h/x"},
      {"https://u@h:1/", "https://u@h:1/"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://u:p:q@h", "http://u:xxxxx@h"},
      {"no scheme", "no scheme"},
      // However the password parses, it is masked.
      {"http://u:PW/SECRET@host/p", "http://u:xxxxx@host/p"},
      {"http://u:P#W@host", "http://u:xxxxx@host"},
      {"http://u:P?W@host:81/x?y", "http://u:xxxxx@host:81/x?y"},
      {"https://u:a@b@host", "https://u:xxxxx@host"},
      {"http://host:8080/p", "http://host:8080/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
}

TEST(HttpClient, SelfSignedCertificateOnlyWhenAllowed) {
  Fake fake({"--tls"});
  ResponseHead head;
  std::string body;
  Options insecure;
  insecure.insecure_tls = true;
  Client lenient(insecure);
  ASSERT_FALSE(Fetch(lenient, Get(fake.Url("127.0.0.1", "https")), &head, &body));
  EXPECT_EQ(head.status, 200);

  Client strict;
  const Error err = Fetch(strict, Get(fake.Url("127.0.0.1", "https")), &head, &body);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNoResponse)) << err.message();
  EXPECT_NE(err.message().find("https://127.0.0.1:"), std::string::npos) << err.message();
}

TEST(HttpClient, StalledBodyFailsAfterTheStallLimit) {
  Fake fake({"--stall", "devices:1"});
  Options o;
  o.stall_seconds = 1;
  Client client(o);
  std::string body;
  ResponseHead head;
  const auto start = std::chrono::steady_clock::now();
  const Error err = Fetch(client, Get(fake.Url()), &head, &body);
  ASSERT_TRUE(err);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(body.size(), 10u);
  EXPECT_NE(err.message().find("reading body: Timeout was reached"), std::string::npos) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kNoResponse)) << "a stall is no whole-request time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The whole-request limit, per request or from the options, ends waiting
// for the head and reading the body alike, as kTimedOut.
TEST(HttpClient, WholeRequestLimitIsTimedOut) {
  struct Case {
    const char* name;
    std::vector<std::string> fake;
    long request_ms, options_ms;
    const char* text;
    bool head;  // the head arrived before the limit
  } cases[] = {
      {"head too late, per request", {"--delay", "3"}, 500, 0, "timed out after 0.5 s", false},
      {"body stalled, from the options", {"--stall", "devices:1"}, 0, 1000, "timed out after 1 s", true},
  };
  for (const Case& c : cases) {
    Fake fake(c.fake);
    Options o;
    o.timeout_ms = c.options_ms;
    Client client(o);
    Request r = Get(fake.Url());
    r.timeout_ms = c.request_ms;
    ResponseHead head;
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    const Error err = Fetch(client, r, &head, &body);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(ErrorKind::kTimedOut)) << c.name << ": " << err.message();
    EXPECT_EQ(err.message(), "GET " + fake.Url() + ": " + c.text) << c.name;
    EXPECT_EQ(head.status, c.head ? 200 : 0) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << c.name;
  }
}

TEST(HttpClient, DotSegmentsAreRequestedAsWritten) {
  Fake fake({});
  Client client;
  ResponseHead head;
  std::string body;
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.server->port());
  ASSERT_FALSE(Fetch(client, Get(base + "/api/./x/../dcim/devices?region="), &head, &body));
  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/./x/../dcim/devices");
}

// --- proxies -------------------------------------------------------------
// The environment is read once per process, so the requests run in a child
// process of this test binary with the proxy variables set.

// A name other than localhost that resolves to a loopback address, so that
// it is not exempt from the proxy but the proxy can still reach it.
std::string LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return "";
  const bool loopback = (ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(res);
  return loopback && std::string(name) != "localhost" ? name : "";
}

bool PortOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(HttpProxy, HttpAndConnectThroughTinyproxyAndBypass) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  const std::string host = LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "the host name does not resolve to a loopback address";

  TempDir dir;
  const int proxy_port = FreePort();
  sdsync::testing::WriteFile(dir.File("tinyproxy.conf"),
                             "Port " + std::to_string(proxy_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                 dir.File("tinyproxy.log") + "\"\nLogLevel Info\nMaxClients 10\n");
  const std::string conf = dir.File("tinyproxy.conf");
  const char* argv[] = {"/usr/bin/tinyproxy", "-d", "-c", conf.c_str(), nullptr};
  struct Proxy {
    pid_t pid = -1;
    ~Proxy() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  } proxy;
  ASSERT_EQ(posix_spawn(&proxy.pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  for (int i = 0; i < 200 && !PortOpen(proxy_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));

  Fake plain({});
  Fake tls({"--tls"});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  struct Run {
    const char* name;
    std::string no_proxy;
    bool expect_proxy;
  } runs[] = {{"through the proxy", "", true}, {"NO_PROXY lists the host", "other.example," + host, false}};
  for (const Run& run : runs) {
    sdsync::testing::ProcessOptions o;
    o.args = {"/proc/" + std::to_string(getpid()) + "/exe", "--gtest_filter=HttpProxyChild.*"};
    o.env = {{"SDSYNC_PROXY_CHILD", "1"},
             {"HTTP_PROXY", proxy_url},
             {"https_proxy", proxy_url},
             {"NO_PROXY", run.no_proxy},
             {"CHILD_PLAIN_URL", plain.Url(host)},
             {"CHILD_PLAIN_LOG", plain.dir.File("requests.log")},
             {"CHILD_LOOPBACK_URLS", plain.Url("127.0.0.1") + " " + plain.Url("localhost")},
             {"CHILD_TLS_URL", tls.Url(host, "https")},
             {"CHILD_EXPECT_PROXY", run.expect_proxy ? "1" : "0"}};
    o.unset_env = {"http_proxy", "HTTPS_PROXY", "no_proxy"};
    const auto r = sdsync::testing::RunProcess(o);
    EXPECT_EQ(r.exit_status, 0) << run.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.name << "\n" << r.out;
  }
  const std::string log = ReadFile(dir.File("tinyproxy.log"));
  // Exactly the first run went through the proxy: one plain request and one tunnel.
  EXPECT_NE(log.find("GET http://" + host + ":" + std::to_string(plain.server->port())), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT " + host + ":" + std::to_string(tls.server->port())), std::string::npos) << log;
}

TEST(HttpProxyChild, Requests) {
  if (std::getenv("SDSYNC_PROXY_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of HttpProxy";
  const bool expect_proxy = std::string(std::getenv("CHILD_EXPECT_PROXY")) == "1";
  const std::string plain_url = std::getenv("CHILD_PLAIN_URL");
  // NO_PROXY is applied by curl, so the proxy is named either way.
  EXPECT_EQ(ProxyFor(plain_url), std::getenv("HTTP_PROXY"));
  auto via_of_last = [] {
    std::istringstream in(ReadFile(std::getenv("CHILD_PLAIN_LOG")));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.find("\"Via\"") != std::string::npos;
  };
  Client client;
  ResponseHead head;
  std::string body;
  ASSERT_FALSE(Fetch(client, Get(plain_url), &head, &body));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(via_of_last(), expect_proxy);

  std::istringstream loopback(std::getenv("CHILD_LOOPBACK_URLS"));
  for (std::string url; loopback >> url;) {
    EXPECT_EQ(ProxyFor(url), "") << url;
    ASSERT_FALSE(Fetch(client, Get(url), &head, &body)) << url;
    EXPECT_FALSE(via_of_last()) << url << " should be reached directly";
  }

  Options insecure;
  insecure.insecure_tls = true;
  Client tls(insecure);
  const Error err = Fetch(tls, Get(std::getenv("CHILD_TLS_URL")), &head, &body);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.status_text, "200 OK") << "the proxy's CONNECT answer is not the response";
}

}  // namespace
}  // namespace sdsync::http
