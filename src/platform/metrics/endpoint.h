// The HTTP endpoint that serves /metrics, /healthz, /readyz and, when given
// files, /sd/ on its own thread (libmicrohttpd), with bounded requests and
// connections, optionally behind TLS and basic auth.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/metrics/served_files.h"
#include "platform/metrics/web_config.h"
#include "platform/status/status.h"

struct MHD_Daemon;

namespace sdsync::metrics {

struct EndpointOptions {
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 picks one.
  std::string address;
  // The body of GET /metrics, made at each request.
  std::function<std::string()> metrics;
  // Empty when ready; else the one-line reason /readyz gives with 503.
  std::function<std::string()> not_ready;
  // Served as /sd/<name>, and their names as /sd/; null: no /sd/ paths.
  ServedFiles* files = nullptr;
  // TLS and basic auth; null: plain HTTP, no auth.
  std::shared_ptr<const WebConfig> web;
  // Beyond this, a new connection closes the oldest one whose request head
  // is not complete, or else is closed itself.
  unsigned max_connections = 64;
  // An idle or slow connection is closed after this many seconds; so is one
  // that has not sent its whole request head this long after it opened (or
  // after its previous request), however it trickles.
  unsigned timeout_seconds = 10;
  // Per connection, for the request line and headers together; a request
  // that does not fit is refused.
  size_t max_request_bytes = 16 * 1024;
};

class Endpoint {
 public:
  // Binds and starts serving. Errors read "bind: address already in use",
  // "invalid address: ..." and the like, without the address itself.
  static Result<std::unique_ptr<Endpoint>> Start(EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Serves with another web configuration from now on, on the same socket
  // (connections open now are closed). On an error the old one stays.
  [[nodiscard]] Error SetWebConfig(std::shared_ptr<const WebConfig> web);

  // The bound port (useful after port 0).
  int port() const { return port_; }

  struct State;

 private:
  Endpoint();
  Error Launch();
  // Stops the server and keeps the socket; false if the socket went too.
  bool Halt();
  EndpointOptions options_;
  std::unique_ptr<State> state_;
  MHD_Daemon* daemon_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace sdsync::metrics
