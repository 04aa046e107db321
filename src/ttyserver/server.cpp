#include "ttyserver/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "websocket/websocket.h"

namespace orvane::ttyserver {

namespace {

// A connection that has not finished its request by then is dropped (a
// handshake takes milliseconds on the loopback); the WebSocket stream after
// the upgrade has its own limit for the init object (session.cpp).
constexpr unsigned kRequestTimeoutSeconds = 5;
// Viewers reconnect in bursts; the kernel's largest queue refuses none.
constexpr int kListenBacklog = SOMAXCONN;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? v : "";
}

// Whether a comma-separated header value holds token (case-insensitive).
bool hasToken(std::string_view list, std::string_view token) {
  std::string l = lower(list), t = lower(token);
  size_t pos = 0;
  while (pos <= l.size()) {
    size_t comma = l.find(',', pos);
    std::string item = l.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == t) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The Host header must name this machine: a page elsewhere that rebinds its
// own name to 127.0.0.1 would otherwise reach the terminal.
bool loopbackHost(const std::string& host) {
  std::string h = lower(host);
  if (h.rfind("[::1]", 0) == 0) return h.size() == 5 || h[5] == ':';
  h = h.substr(0, h.find(':'));
  if (h == "localhost") return true;
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// A browser always says where a page came from; only pages served from this
// very server may open it (the relay and test clients send no Origin).
bool originAllowed(const std::string& origin, const std::string& host) {
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  return lower(origin.substr(scheme + 3)) == lower(host);
}

MHD_Result reply(MHD_Connection* c, unsigned status, std::string_view body, const char* type = "text/plain") {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

void onUpgrade(void* cls, MHD_Connection*, void*, const char* extra_in, size_t extra_in_size, MHD_socket sock,
               MHD_UpgradeResponseHandle* urh) {
  const auto* config = static_cast<const SessionConfig*>(cls);
  // Each frame is one write already; Nagle would only hold back typed echoes.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The daemon owns the socket and closes it through the handle.
  auto conn = websocket::Conn::Adopt(sock, false);
  RunSession(conn, std::string_view(extra_in ? extra_in : "", extra_in_size), *config);
  MHD_upgrade_action(urh, MHD_UPGRADE_ACTION_CLOSE);
}

MHD_Result upgradeToWebSocket(MHD_Connection* c, const SessionConfig* config) {
  if (!hasToken(header(c, "Upgrade"), "websocket") || !hasToken(header(c, "Connection"), "upgrade"))
    return reply(c, MHD_HTTP_BAD_REQUEST, "websocket upgrade expected\n");
  if (header(c, "Sec-WebSocket-Version") != "13") {
    MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, "Sec-WebSocket-Version", "13");
    MHD_Result ret = MHD_queue_response(c, MHD_HTTP_UPGRADE_REQUIRED, r);
    MHD_destroy_response(r);
    return ret;
  }
  std::string key = header(c, "Sec-WebSocket-Key");
  if (key.size() != 24) return reply(c, MHD_HTTP_BAD_REQUEST, "bad Sec-WebSocket-Key\n");
  std::string protocols = header(c, "Sec-WebSocket-Protocol");
  if (!protocols.empty() && !hasToken(protocols, "tty"))
    return reply(c, MHD_HTTP_BAD_REQUEST, "subprotocol tty expected\n");

  MHD_Response* r = MHD_create_response_for_upgrade(&onUpgrade, const_cast<SessionConfig*>(config));
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_UPGRADE, "websocket");
  MHD_add_response_header(r, "Sec-WebSocket-Accept", websocket::AcceptKey(key).c_str());
  if (!protocols.empty()) MHD_add_response_header(r, "Sec-WebSocket-Protocol", "tty");
  MHD_Result ret = MHD_queue_response(c, MHD_HTTP_SWITCHING_PROTOCOLS, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, size_t* upload_data_size, void** req_cls) {
  // Requests carry no body worth reading; answer once the headers are in.
  if (*req_cls == nullptr) {
    static int seen;
    *req_cls = &seen;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  std::string host = header(c, "Host");
  if (!loopbackHost(host) || !originAllowed(header(c, "Origin"), host))
    return reply(c, MHD_HTTP_FORBIDDEN, "forbidden\n");
  std::string_view path(url);
  if (path != "/token" && path != "/ws") return reply(c, MHD_HTTP_NOT_FOUND, "not found\n");
  if (std::string_view(method) != "GET") return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n");
  if (path == "/token") return reply(c, MHD_HTTP_OK, R"({"token":""})", "application/json");
  return upgradeToWebSocket(c, static_cast<const SessionConfig*>(cls));
}

errors::Result<int> listenOn(const std::string& address, uint16_t port, uint16_t& bound) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return errors::Fail("invalid address " + address, errors::Kind::kInvalid);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errors::Fail("socket: " + errors::Errno(errno));
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, kListenBacklog) != 0) {
    int err = errno;
    close(fd);
    return errors::Fail("listen on " + address + ":" + std::to_string(port) + ": " + errors::Errno(err));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Start(const Options& options, SessionConfig config) {
  std::unique_ptr<Server> s(new Server());
  s->config_ = std::move(config);
  auto fd = listenOn(options.address, options.port, s->port_);
  if (!fd) return tl::unexpected(fd.error());
  s->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_ALLOW_UPGRADE, 0,
      nullptr, nullptr, &handle, &s->config_, MHD_OPTION_LISTEN_SOCKET, *fd, MHD_OPTION_CONNECTION_TIMEOUT,
      kRequestTimeoutSeconds, MHD_OPTION_END);
  if (!s->daemon_) {
    close(*fd);
    return errors::Fail("cannot start the http server");
  }
  s->listen_fd_ = *fd;
  return s;
}

Server::~Server() {
  if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace orvane::ttyserver
