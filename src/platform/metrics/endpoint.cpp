// We bind the socket ourselves (then hand it to libmicrohttpd) so that a
// failure to bind comes back as an error text instead of a bare null daemon.
#include "platform/metrics/endpoint.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/metrics/metrics.h"

namespace sdsync::metrics {
namespace {

struct Reply {
  unsigned status;
  std::string body;
  const char* type = "text/plain; charset=utf-8";
};

Reply Route(const EndpointOptions& o, std::string_view url) {
  if (url == "/metrics") return {MHD_HTTP_OK, o.metrics ? o.metrics() : std::string(), kContentType};
  if (url == "/healthz") return {MHD_HTTP_OK, "ok"};
  if (url == "/readyz") {
    std::string reason = o.not_ready ? o.not_ready() : std::string();
    if (reason.empty()) return {MHD_HTTP_OK, "ok"};
    return {MHD_HTTP_SERVICE_UNAVAILABLE, std::move(reason)};
  }
  return {MHD_HTTP_NOT_FOUND, "not found"};
}

MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
  const auto* options = static_cast<const EndpointOptions*>(cls);
  const std::string_view m(method);
  Reply reply;
  const bool allowed = m == MHD_HTTP_METHOD_GET || m == MHD_HTTP_METHOD_HEAD;
  if (allowed) {
    reply = Route(*options, url);
  } else {
    reply = {MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed"};
  }
  // Answered on the first call: a request body is never read, and the
  // library discards whatever the client still sends.
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
  if (!allowed) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result r = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return r;
}

// The library's own messages would break the log's line format.
void Quiet(void*, const char*, va_list) {}

struct Parsed {
  std::string host;  // empty: every interface
  std::string port;
};

Result<Parsed> Split(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error(ErrorKind::kConfig, "invalid address: missing port");
  Parsed p;
  std::string host = address.substr(0, colon);
  p.port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error(ErrorKind::kConfig, "invalid address: unclosed bracket");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error(ErrorKind::kConfig, "invalid address: an IPv6 address is written in brackets, as [::1]:port");
  }
  if (p.port.empty() || p.port.size() > 5 || p.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p.port) > 65535) {
    return Error(ErrorKind::kConfig, "invalid address: bad port");
  }
  p.host = std::move(host);
  return p;
}

// The listening socket's descriptor.
Result<int> Listen(const std::string& address) {
  Result<Parsed> parsed = Split(address);
  if (!parsed.ok()) return parsed.error;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const char* host = parsed.value.host.empty() ? nullptr : parsed.value.host.c_str();
  if (int e = getaddrinfo(host, parsed.value.port.c_str(), &hints, &found); e != 0) {
    return Error(ErrorKind::kConfig, std::string("invalid address: ") + gai_strerror(e));
  }
  // An empty host: prefer the IPv6 wildcard, which also takes IPv4 where
  // the system allows it.
  const addrinfo* pick = found;
  if (host == nullptr) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  const int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    Error error(ErrorKind::kIo, std::string("socket: ") + ErrnoText(errno));
    freeaddrinfo(found);
    return error;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host == nullptr) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  const char* step = nullptr;
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    step = "bind";
  } else if (::listen(fd, 64) != 0) {
    step = "listen";
  }
  freeaddrinfo(found);
  if (step != nullptr) {
    Error error(ErrorKind::kIo, std::string(step) + ": " + ErrnoText(errno));
    ::close(fd);
    return error;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

Result<std::unique_ptr<Endpoint>> Endpoint::Start(EndpointOptions options) {
  Result<int> fd = Listen(options.address);
  if (!fd.ok()) return fd.error;
  std::unique_ptr<Endpoint> e(new Endpoint());
  e->options_ = std::move(options);
  e->fd_ = fd.value;
  e->port_ = BoundPort(fd.value);
  e->daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, Handle, &e->options_,
      MHD_OPTION_EXTERNAL_LOGGER, Quiet, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(e->fd_),
      MHD_OPTION_CONNECTION_LIMIT, e->options_.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, e->options_.timeout_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, e->options_.max_request_bytes,
      MHD_OPTION_END);
  if (e->daemon_ == nullptr) {
    // The fd is closed by the destructor.
    return Error(ErrorKind::kIo, "cannot start the HTTP server");
  }
  return e;
}

Endpoint::~Endpoint() {
  if (daemon_ != nullptr) {
    // Quiescing hands the listening socket back, so it is closed once, here.
    if (MHD_quiesce_daemon(daemon_) == MHD_INVALID_SOCKET) fd_ = -1;
    MHD_stop_daemon(daemon_);
  }
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sdsync::metrics
