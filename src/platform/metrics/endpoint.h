// The HTTP endpoint that serves /metrics, /healthz and /readyz on its own
// thread (libmicrohttpd), with bounded requests and connections.
#pragma once

#include <functional>
#include <memory>
#include <string>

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
  // Connections beyond this are closed as soon as they are accepted.
  unsigned max_connections = 64;
  // An idle or slow connection is closed after this many seconds.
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

  // The bound port (useful after port 0).
  int port() const { return port_; }

 private:
  Endpoint() = default;
  EndpointOptions options_;
  MHD_Daemon* daemon_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace sdsync::metrics
