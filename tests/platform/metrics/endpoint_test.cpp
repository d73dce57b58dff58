/*
 * Starts real HTTP endpoints on local ports and talks to them over sockets. The fixture's tests
 * share one setup, a registry with one counter and a readiness flag, which the endpoint reaches
 * through callbacks. The remaining tests start their own endpoints to check slow clients, address
 * parsing and a port that is taken. Port 0 lets the system choose a free port, so a test must ask
 * the endpoint for the real one before connecting.
 */
#include "platform/metrics/endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/metrics/metrics.h"
#include "tests/support/support.h"

namespace sdsync::metrics {
namespace {

using testing::Response;
using testing::Send;
// Takes the method as its first argument, so it builds HEAD and DELETE requests too.
const auto Get = testing::HttpRequest;

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.AddCounter("t_requests_total", "Requests.").With({}).Inc(7);
    EndpointOptions o;
    o.address = "127.0.0.1:0";
    o.metrics = [this] { return registry_.Expose(); };
    // An empty string means ready; other text becomes the body of the 503 answer.
    o.not_ready = [this] { return ready_.load() ? std::string() : std::string("waiting for: s3"); };
    auto e = Endpoint::Start(std::move(o));
    ASSERT_TRUE(e.ok()) << e.error.message();
    endpoint_ = std::move(e.value);
    ASSERT_GT(endpoint_->port(), 0);
  }
  Registry registry_;
  std::atomic<bool> ready_{false};
  // Declared last so that it is destroyed first: its callbacks use registry_ and ready_ through
  // this, and those must outlive it.
  std::unique_ptr<Endpoint> endpoint_;
};

// The NUL cases guard against a path being cut at the NUL, which would turn /metrics%00x into
// /metrics and answer 200. Decoding as such must still work: %7a is z, so /health%7a reaches
// /healthz.
TEST_F(EndpointTest, Routes) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // "*": not compared
    const char* header;
  } cases[] = {
      {"metrics", Get("GET", "/metrics"), 200, registry_.Expose(),
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"head has no body", Get("HEAD", "/metrics"), 200, "", "Content-Type: text/plain; version=0.0.4"},
      {"healthz", Get("GET", "/healthz"), 200, "ok", ""},
      {"readyz before", Get("GET", "/readyz"), 503, "waiting for: s3", ""},
      {"unknown path", Get("GET", "/metrics/x"), 404, "*", ""},
      {"root", Get("GET", "/"), 404, "*", ""},
      {"query is not part of the path", Get("GET", "/healthz?x=1"), 200, "ok", ""},
      {"an escaped NUL", Get("GET", "/metrics%00x"), 404, "not found", ""},
      {"an escaped NUL at the end", Get("GET", "/metrics%00"), 404, "not found", ""},
      {"trailing junk", Get("GET", "/metrics;x"), 404, "not found", ""},
      {"other escapes still decode", Get("GET", "/health%7a"), 200, "ok", ""},
      {"post", "POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", 405, "*",
       "Allow: GET, HEAD"},
      {"delete", Get("DELETE", "/healthz"), 405, "*", "Allow: GET, HEAD"},
  };
  for (const Case& c : cases) {
    const Response r = Send(endpoint_->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // An empty header is found at position 0, so cases without one pass here.
    EXPECT_NE(r.head.find(c.header), std::string::npos) << c.name << "\n" << r.head;
  }
  // Readiness is asked anew for each request, so the running endpoint changes its answer without a
  // restart.
  ready_ = true;
  const Response r = Send(endpoint_->port(), Get("GET", "/readyz"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

TEST_F(EndpointTest, OversizedRequestsAreRefusedAndServingGoesOn) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"1 MB header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
      {"1 MB path", "GET /" + std::string(1 << 20, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"many headers", "GET /metrics HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string h;
         for (int i = 0; i < 5000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n"},
  };
  for (const Case& c : cases) {
    const Response r = Send(endpoint_->port(), c.request);
    // Refused: an error status, or the connection closed without one.
    EXPECT_TRUE(r.status == 0 || r.status >= 400) << c.name << ": " << r.status;
    // Asked after each case, so a server that is brought down or blocked is pinned on the request
    // that did it.
    EXPECT_EQ(Send(endpoint_->port(), Get("GET", "/healthz")).status, 200) << "after " << c.name;
  }
}

// 70 connections that each send one byte of an endless request head every
// half second (the library's idle limit never runs out for them) while a
// scraper asks every quarter second: every trickler is closed within the
// head limit, and scrapes get through although the trickers reconnect.
TEST(Endpoint, TricklingConnectionsNeitherStayNorHoldTheSlots) {
  EndpointOptions o;
  o.address = "127.0.0.1:0";
  o.timeout_seconds = 2;
  auto e = Endpoint::Start(std::move(o));
  ASSERT_TRUE(e.ok()) << e.error.message();
  const int port = e.value->port();
  using Clock = std::chrono::steady_clock;
  struct Trickler {
    int fd = -1;
    Clock::time_point opened;
  };
  // The socket doesn't block, so connect returns before the connection is up. The first sends may
  // therefore fail with EAGAIN or ENOTCONN, which the loop below doesn't take for a close.
  auto open = [port] {
    Trickler t;
    t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    t.opened = Clock::now();
    return t;
  };
  std::atomic<bool> stop{false};
  // These two are plain variables: only the attack thread writes them, and the test reads them
  // after the join.
  std::chrono::milliseconds longest{0};
  int closed = 0;
  std::thread attack([&] {
    std::vector<Trickler> conns(70);
    for (Trickler& t : conns) t = open();
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t step = 0; !stop && step < 40; ++step) {
      for (Trickler& t : conns) {
        // The byte is chosen by the step, not by the connection, so a connection opened later
        // starts in the middle of the head. No blank line is ever sent, so the head never ends.
        const char byte = step < head.size() ? head[step] : 'a';
        char sink[64];
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        const bool gone = ::send(t.fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != ENOTCONN;
        // A recv of 0 is the server's orderly close. Received bytes or -1 leave the connection in
        // place until the next step.
        if (!gone && ::recv(t.fd, sink, sizeof sink, MSG_DONTWAIT) != 0) continue;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.opened));
        ++closed;
        ::close(t.fd);
        t = open();
      }
      // 40 steps of half a second bound the thread to about 20 s if stop is never set.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (Trickler& t : conns) ::close(t.fd);
  });
  // Gives the tricklers time to connect first, so the scrapes meet a server that is already
  // occupied.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int scrapes = 0, answered = 0;
  // 24 rounds with a pause of 250 ms take at least 6 s, three times the 2 s limit, so scraping
  // goes on while connections are closed and replaced.
  for (; scrapes < 24; ++scrapes) {
    answered += Send(port, Get("GET", "/healthz")).status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stop = true;
  attack.join();
  EXPECT_GE(answered, scrapes - 2) << "scrapes answered while the slots were held";
  // Only 70 connections are opened at first, so more than 70 closes prove that reopened ones are
  // closed too.
  EXPECT_GT(closed, 70) << "tricklers closed by the server";
  // The head limit, plus the steps at which the test looks (without the
  // limit, each would live the whole 20 s).
  EXPECT_LE(longest.count(), 4000) << "the longest-lived trickler";
}

TEST(Endpoint, Addresses) {
  struct Case {
    std::string address;
    std::string error;  // empty: starts
  } cases[] = {
      {"127.0.0.1:0", ""},
      {"[::1]:0", ""},
      {"localhost:0", ""},
      {"::1:9100", "invalid address: an IPv6 address is written in brackets, as [::1]:port"},
      {"127.0.0.1", "invalid address: missing port"},
      {"127.0.0.1:", "invalid address: bad port"},
      {"127.0.0.1:65536", "invalid address: bad port"},
      {"127.0.0.1:http", "invalid address: bad port"},
      {"[::1:9100", "invalid address: unclosed bracket"},
      {"192.0.2.1:0", "bind: cannot assign requested address"},
      {"no-such-host.invalid:0", "invalid address: "},
  };
  for (const Case& c : cases) {
    EndpointOptions o;
    o.address = c.address;
    auto e = Endpoint::Start(o);
    if (c.error.empty()) {
      ASSERT_TRUE(e.ok()) << c.address << ": " << e.error.message();
      const bool v6 = c.address[0] == '[';
      EXPECT_EQ(Send(e.value->port(), Get("GET", "/healthz"), v6).status, 200) << c.address;
    } else {
      EXPECT_FALSE(e.ok()) << c.address;
      // Compared as a prefix, because the resolver's own words follow "invalid address: " for the
      // unknown host and can differ between systems.
      EXPECT_EQ(e.error.message().substr(0, c.error.size()), c.error) << c.address;
      // The address is the setting at fault; a failing call is the host's.
      EXPECT_TRUE(e.error.Is(c.error.starts_with("bind:") ? ErrorKind::kIo : ErrorKind::kConfig)) << c.address;
    }
  }
}

TEST(Endpoint, PortInUse) {
  EndpointOptions o;
  o.address = "127.0.0.1:0";
  auto first = Endpoint::Start(o);
  ASSERT_TRUE(first.ok());
  // The port that the system gave the first endpoint, so the clash is certain without a fixed
  // number.
  o.address = "127.0.0.1:" + std::to_string(first.value->port());
  auto second = Endpoint::Start(o);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error.message(), "bind: address already in use");
  EXPECT_TRUE(second.error.Is(ErrorKind::kIo));
  // Closing the endpoint frees the port.
  first.value.reset();
  auto third = Endpoint::Start(o);
  EXPECT_TRUE(third.ok()) << third.error.message();
}

}  // namespace
}  // namespace sdsync::metrics
