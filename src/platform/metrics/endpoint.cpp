// We bind the socket ourselves (then hand it to libmicrohttpd) so that a
// failure to bind comes back as an error text instead of a bare null daemon,
// and so that a new web configuration can take over the same socket.
//
// The library's own connection time-out counts from the last byte received,
// so a client that trickles one byte now and then would hold a slot for
// ever: a watcher thread closes (shutdown(2)) each connection whose request
// head is not complete in time, and a connection beyond the limit closes the
// oldest such one. The watcher sleeps while no head is pending.
#include "platform/metrics/endpoint.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/json/escape.h"
#include "platform/metrics/metrics.h"

namespace sdsync::metrics {

using Clock = std::chrono::steady_clock;

// Shared by the library's callbacks and the watcher thread, with mu guarding the list. Each
// connection gets a Conn from Opened, whose address the library keeps as its socket context until
// Closed removes it. That address must stay valid while other entries come, go and move, which is
// why conns is a std::list.
struct Endpoint::State {
  struct Conn {
    int fd;
    Clock::time_point since;  // opened, or its previous request ended
    // While set, the connection is serving a request: the watcher skips it and Opened does not
    // pick it to make room.
    bool head_done = false;
    // Already shut down but still listed until the library calls Closed. Such an entry no longer
    // counts towards the limit.
    bool closing = false;
  };

  State(const EndpointOptions& o) : options(o), head_limit(std::chrono::seconds(o.timeout_seconds)) {
    // Started in the body, when all members are initialised, because Watch uses them at once.
    watcher = std::thread([this] { Watch(); });
  }
  ~State() {
    {
      std::lock_guard lock(mu);
      // Set under mu so that the watcher cannot miss it between testing stop and going to sleep.
      stop = true;
    }
    wake.notify_all();
    watcher.join();
  }

  Conn* Opened(int fd) {
    std::lock_guard lock(mu);
    size_t live = 0;
    for (const Conn& c : conns) live += !c.closing;
    bool closing = false;
    if (live >= options.max_connections) {
      // The list is ordered by since, so the first match is the one that has waited longest for
      // its request head.
      auto oldest = std::find_if(conns.begin(), conns.end(), [](const Conn& c) { return !c.head_done && !c.closing; });
      if (oldest != conns.end()) {
        Close(*oldest);
      } else {
        // Every live connection is busy with a request, so the new one is turned away instead. It
        // is still listed below, because the library reports its end through Closed like any
        // other.
        closing = true;
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    conns.push_back({fd, Clock::now(), false, closing});
    // The watcher may be sleeping without a deadline and has to work out one for this connection.
    wake.notify_all();
    return &conns.back();
  }
  void Closed(Conn* conn) {
    std::lock_guard lock(mu);
    // Entries are told apart by address; descriptors and times do not identify one.
    conns.remove_if([conn](const Conn& c) { return &c == conn; });
  }
  void HeadDone(Conn* conn) {
    std::lock_guard lock(mu);
    // The watcher needs no wake-up: at worst it wakes at the old deadline, skips this entry and
    // computes the next one.
    conn->head_done = true;
  }
  // The next request's head is timed from here; the list stays in order.
  void RequestDone(Conn* conn) {
    std::lock_guard lock(mu);
    auto it = std::find_if(conns.begin(), conns.end(), [conn](const Conn& c) { return &c == conn; });
    if (it == conns.end()) return;
    it->head_done = false;
    it->since = Clock::now();
    // Splicing relinks the node without copying it, so the library's pointer stays good. The entry
    // now has the newest since and belongs at the end.
    conns.splice(conns.end(), conns, it);
    wake.notify_all();
  }

  // REQUIRES: mu held. The library sees the end of the stream and closes
  // the connection on its thread; the descriptor is still open, for the
  // library tells Closed before it closes one.
  static void Close(Conn& c) {
    ::shutdown(c.fd, SHUT_RDWR);
    c.closing = true;
  }

  void Watch() {
    // Held through the whole loop except while waiting, so Close always runs under mu.
    std::unique_lock lock(mu);
    while (!stop) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next;
      for (Conn& c : conns) {
        if (c.head_done || c.closing) continue;
        // With a limit of 10 seconds, a connection opened at second 100 is closed on the first
        // pass at or after second 110.
        if (c.since + head_limit <= now) {
          Close(c);
        } else if (!next || c.since + head_limit < *next) {
          next = c.since + head_limit;
        }
      }
      if (next) {
        // Waking early does no harm, as each pass recomputes every deadline from the list.
        wake.wait_until(lock, *next);
      } else {
        wake.wait(lock);
      }
    }
  }

  // Refers to the Endpoint's own options_, so they must outlive this object and may change only
  // while no State exists; SetWebConfig calls Halt first for that reason.
  const EndpointOptions& options;
  const std::chrono::seconds head_limit;
  std::mutex mu;
  std::condition_variable wake;
  std::list<Conn> conns;  // oldest first
  bool stop = false;
  std::thread watcher;
};

namespace {

using State = Endpoint::State;

// May return null, so callers check before they use the entry.
State::Conn* ConnOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<State::Conn*>(info->socket_context) : nullptr;
}

void OnConnection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* state = static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_context = info != nullptr ? state->Opened(info->connect_fd) : nullptr;
  } else if (*socket_context != nullptr) {
    state->Closed(static_cast<State::Conn*>(*socket_context));
    *socket_context = nullptr;
  }
}

void OnRequestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  // Runs per request, not per connection: on a connection kept alive it starts the time limit for
  // the next head.
  if (State::Conn* conn = ConnOf(connection)) static_cast<State*>(cls)->RequestDone(conn);
}

// A %00 would end the path early for every reader of the C text the library
// hands over ("/metrics%00x" read as "/metrics"): such a path stays as sent
// and matches no route.
size_t Unescape(void*, MHD_Connection*, char* s) {
  if (std::strstr(s, "%00") != nullptr) return std::strlen(s);
  return MHD_http_unescape(s);
}

struct Reply {
  unsigned status;
  std::string body;
  const char* type = "text/plain; charset=utf-8";
  std::string etag;
};

constexpr char kJson[] = "application/json; charset=utf-8";

Reply Text(unsigned status, std::string body) { return {status, std::move(body), "text/plain; charset=utf-8", {}}; }

// Whether the client's If-None-Match names etag (weak or strong, or *).
bool Matches(MHD_Connection* connection, const std::string& etag) {
  const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
  if (header == nullptr) return false;
  std::string_view rest(header);
  while (!rest.empty()) {
    // Splits at each comma and trims blanks: W/"a", "b" is compared first as "a" and then as "b".
    // The quotes count, so etag has to carry them too.
    const size_t comma = rest.find(',');
    std::string_view tag = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

// Belongs to the response once that is created and is released by FreeBody. files is only borrowed
// and must outlive the response.
struct Body {
  ServedFiles* files;
  ServedFiles::View view;
};

ssize_t ReadBody(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* body = static_cast<Body*>(cls);
  if (pos >= body->view.size) return MHD_CONTENT_READER_END_OF_STREAM;
  // Capped at the size announced when the file was opened, so a file that has grown sends no extra
  // bytes. With size 70000 and max 65536 the second call asks for 4464.
  const ssize_t n = body->files->Read(body->view, pos, buf, std::min<uint64_t>(max, body->view.size - pos));
  // Cut off: the file was rewritten (or shrank) under way.
  return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeBody(void* cls) {
  auto* body = static_cast<Body*>(cls);
  if (body->view.fd >= 0) ::close(body->view.fd);
  delete body;
}

MHD_Result Queue(MHD_Connection* connection, MHD_Response* response, unsigned status, const char* type,
                 const std::string& etag) {
  // Callers pass the result of creating a response straight in, so a failed creation is handled
  // here for all of them.
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (!etag.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
  const MHD_Result r = MHD_queue_response(connection, status, response);
  // Drops only our reference; a queued response keeps its own until it is sent. A response that
  // could not be queued is freed here, along with its Body.
  MHD_destroy_response(response);
  return r;
}

MHD_Result QueueReply(MHD_Connection* connection, Reply& reply, const char* allow = nullptr) {
  // Copied, because reply is a local of the caller and is gone before the library sends the text.
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response != nullptr && allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  return Queue(connection, response, reply.status, reply.type, reply.etag);
}

// /sd/ and /sd/<name>.
MHD_Result ServeFiles(MHD_Connection* connection, ServedFiles& files, std::string_view name) {
  if (name.empty()) {
    std::string list = "[";
    for (const std::string& n : files.Names()) {
      // A size of 1 means only the opening bracket is there, so no comma goes before the first
      // name.
      if (list.size() > 1) list += ",";
      json::AppendString(list, n);
    }
    Reply reply{MHD_HTTP_OK, list + "]", kJson, {}};
    return QueueReply(connection, reply);
  }
  ServedFiles::View view = files.Open(std::string(name));
  if (view.status != 200) {
    Reply reply = Text(static_cast<unsigned>(view.status), std::move(view.reason));
    return QueueReply(connection, reply);
  }
  if (Matches(connection, view.etag)) {
    ::close(view.fd);
    // The 304 answer repeats the etag and has no body, so the descriptor was not needed beyond
    // this point.
    return Queue(connection, MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT),
                 MHD_HTTP_NOT_MODIFIED, kJson, view.etag);
  }
  if (view.empty) {
    ::close(view.fd);
    // Zero bytes would not be valid JSON, so an empty file is served as an empty array.
    Reply reply{MHD_HTTP_OK, "[]", kJson, view.etag};
    return QueueReply(connection, reply);
  }
  // Size and etag are copied out before view is moved into the Body, which leaves view.etag
  // unspecified.
  const uint64_t size = view.size;
  const std::string etag = view.etag;
  // From here the descriptor is closed by FreeBody; the earlier returns for a match and an empty
  // file close it themselves.
  auto* body = new Body{&files, std::move(view)};
  return Queue(connection, MHD_create_response_from_callback(size, 64 * 1024, ReadBody, body, FreeBody), MHD_HTTP_OK,
               kJson, etag);
}

bool ClientCertAllowed(MHD_Connection* connection, ClientAuth auth) {
  // With kRequest a certificate may be asked for, but neither its absence nor its content decides
  // anything.
  if (auth == ClientAuth::kNone || auth == ClientAuth::kRequest) return true;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr) return false;
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned count = 0;
  const bool given = gnutls_certificate_get_peers(session, &count) != nullptr && count > 0;
  // Without a certificate only kVerifyIfGiven passes; the modes that require one refuse.
  if (!given) return auth == ClientAuth::kVerifyIfGiven;
  if (auth == ClientAuth::kRequireAny) return true;
  unsigned status = 0;
  // Both tests are needed: the return value says that the check could be carried out, and status
  // holds the problems it found, with 0 for none.
  return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
}

bool Authorized(MHD_Connection* connection, const WebConfig& web) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  const bool ok = user != nullptr && password != nullptr && CheckPassword(web, user, password);
  if (password != nullptr) {
    // Freeing leaves the bytes in memory, and a plain memset before a free may be optimised away.
    OPENSSL_cleanse(password, std::strlen(password));
    MHD_free(password);
  }
  if (user != nullptr) MHD_free(user);
  return ok;
}

MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
  auto* state = static_cast<State*>(cls);
  const EndpointOptions& o = state->options;
  // Comes before any answer, so that neither the watcher nor Opened cuts the connection while the
  // reply is under way. RequestDone takes it back.
  if (State::Conn* conn = ConnOf(connection)) state->HeadDone(conn);
  const std::string_view path(url);
  if (o.web) {
    // As a failed handshake would: no answer at all.
    if (o.web->tls() && !ClientCertAllowed(connection, o.web->client_auth)) return MHD_NO;
    // /healthz stays open so that a liveness probe needs no password.
    if (!o.web->users.empty() && path != "/healthz" && !Authorized(connection, *o.web)) {
      // Static because MHD_RESPMEM_PERSISTENT makes the library use the buffer without copying it.
      static char kUnauthorized[] = "unauthorized";
      MHD_Response* response =
          MHD_create_response_from_buffer(sizeof kUnauthorized - 1, kUnauthorized, MHD_RESPMEM_PERSISTENT);
      if (response == nullptr) return MHD_NO;
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
      // Sets status 401 and adds the header that asks for basic authentication in the realm
      // "sdsync".
      const MHD_Result r = MHD_queue_basic_auth_fail_response(connection, "sdsync", response);
      MHD_destroy_response(response);
      return r;
    }
  }
  const std::string_view m(method);
  // HEAD takes the same path as GET; the library leaves out the body itself.
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
    // Answered on the first call: a request body is never read, and the
    // library discards whatever the client still sends.
    Reply reply = Text(MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    return QueueReply(connection, reply, "GET, HEAD");
  }
  // Stands for unknown paths, and also for /sd/ when there are no files or they are not being
  // served.
  Reply reply = Text(MHD_HTTP_NOT_FOUND, "not found");
  if (path == "/metrics") {
    reply = {MHD_HTTP_OK, o.metrics ? o.metrics() : std::string(), kContentType, {}};
  } else if (path == "/healthz") {
    reply = Text(MHD_HTTP_OK, "ok");
  } else if (path == "/readyz") {
    std::string reason = o.not_ready ? o.not_ready() : std::string();
    // An empty reason means ready; any other text becomes the body of a 503.
    reply = reason.empty() ? Text(MHD_HTTP_OK, "ok") : Text(MHD_HTTP_SERVICE_UNAVAILABLE, std::move(reason));
  } else if (o.files != nullptr && path.starts_with("/sd/") && o.files->Serving()) {
    // "/sd/a.json" passes "a.json", and "/sd/" passes an empty name, which asks for the list.
    return ServeFiles(connection, *o.files, path.substr(4));
  }
  return QueueReply(connection, reply);
}

// The library's own messages would break the log's line format.
void Quiet(void*, const char*, va_list) {}

struct Parsed {
  std::string host;  // empty: every interface
  std::string port;
};

Result<Parsed> Split(const std::string& address) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:9100" splits
  // into "[::1]" and "9100", and ":9100" leaves the host empty.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error(ErrorKind::kConfig, "invalid address: missing port");
  Parsed p;
  std::string host = address.substr(0, colon);
  p.port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[::1" ends up here: its last colon leaves "[:" as the host. The size test refuses a lone
    // "[", which substr could not strip on both sides.
    if (host.size() < 2 || host.back() != ']') return Error(ErrorKind::kConfig, "invalid address: unclosed bracket");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error(ErrorKind::kConfig, "invalid address: an IPv6 address is written in brackets, as [::1]:port");
  }
  // The length and digit tests run first, so stoi sees one to five digits and cannot throw. 99999
  // then fails the range test, while 0 passes and lets the system choose the port.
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
  // AI_PASSIVE turns a null host into the wildcard address, and AI_NUMERICSERV avoids a lookup of
  // service names.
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
      // Without an IPv6 entry the first result found stays picked.
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  const int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    // Built before freeaddrinfo, which might change errno.
    Error error(ErrorKind::kIo, std::string("socket: ") + ErrnoText(errno));
    freeaddrinfo(found);
    return error;
  }
  // Lets a restarted process bind while old connections on the port are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host == nullptr) {
    // Zero switches IPV6_V6ONLY off. The result is ignored: where it is refused, the socket still
    // serves IPv6.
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

// Reads the port back from the socket, which matters when port 0 was asked for. Returns 0 when the
// address cannot be read.
int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

Endpoint::Endpoint() = default;

Result<std::unique_ptr<Endpoint>> Endpoint::Start(EndpointOptions options) {
  Result<int> fd = Listen(options.address);
  if (!fd.ok()) return fd.error;
  std::unique_ptr<Endpoint> e(new Endpoint());
  // Has to happen before Launch, as State keeps a reference to options_ and not to the argument.
  e->options_ = std::move(options);
  e->fd_ = fd.value;
  e->port_ = BoundPort(fd.value);
  // The fd is closed by the destructor.
  if (Error error = e->Launch()) return error;
  return e;
}

Error Endpoint::Launch() {
  // Created before the daemon, whose callbacks may use this pointer as soon as it runs.
  state_ = std::make_unique<State>(options_);
  const WebConfig* web = options_.web.get();
  const bool tls = web != nullptr && web->tls();
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(Quiet), nullptr},
      {MHD_OPTION_LISTEN_SOCKET, fd_, nullptr},
      // Room above the limit for connections being closed; State keeps the
      // limit itself.
      {MHD_OPTION_CONNECTION_LIMIT, options_.max_connections + 16, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, options_.timeout_seconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.max_request_bytes), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(OnConnection), state_.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(OnRequestDone), state_.get()},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(Unescape), nullptr},
  };
  if (tls) {
    // The items carry only pointers, so options_.web has to keep these texts alive while the
    // daemon runs.
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(web->key_pem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(web->cert_pem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(web->priorities.c_str())});
    if (!web->client_ca_pem.empty()) {
      // The authorities against which ClientCertAllowed verifies a client's certificate.
      items.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(web->client_ca_pem.c_str())});
    }
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  // One internal thread serves all connections, so a slow metrics or file callback holds up the
  // others. MHD_USE_ITC is what allows the daemon to be quiesced in Halt.
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | (tls ? MHD_USE_TLS : 0);
  // The port argument 0 has no effect, since the listening socket is given in the items.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, Handle, state_.get(), MHD_OPTION_ARRAY, items.data(),
                             MHD_OPTION_END);
  if (daemon_ == nullptr) {
    // Ends the watcher thread, which has nothing to watch without a daemon.
    state_.reset();
    return Error(ErrorKind::kIo, tls ? "cannot start the HTTPS server" : "cannot start the HTTP server");
  }
  return Ok();
}

// Stops serving but keeps the listening socket; returns whether there still is one to launch on.
// Calling it again is harmless, as a null daemon_ returns early.
bool Endpoint::Halt() {
  if (daemon_ == nullptr) return fd_ >= 0;
  // Quiescing hands the listening socket back, so it is closed once, by us.
  if (MHD_quiesce_daemon(daemon_) == MHD_INVALID_SOCKET) fd_ = -1;
  // Ends the remaining connections and still calls OnConnection for them, so state_ may be
  // released only afterwards.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  state_.reset();
  return fd_ >= 0;
}

Error Endpoint::SetWebConfig(std::shared_ptr<const WebConfig> web) {
  // Open connections are cut here, but the socket goes on listening, so new clients wait in its
  // backlog until Launch.
  if (!Halt()) return Error(ErrorKind::kIo, "the listening socket was lost");
  std::shared_ptr<const WebConfig> old = std::move(options_.web);
  options_.web = std::move(web);
  Error error = Launch();
  if (!error) return Ok();
  options_.web = std::move(old);
  // If the old configuration fails as well, nothing is serving, and that error is returned. fd_ is
  // still held then, so a later call can try again.
  if (Error again = Launch()) return again;
  // The old configuration is serving again; the error tells the caller that the new one was not
  // taken.
  return error;
}

Endpoint::~Endpoint() {
  // The daemon has to stop before its listening socket is closed.
  Halt();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sdsync::metrics
