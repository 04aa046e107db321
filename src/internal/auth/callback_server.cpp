/*
 * Turns a browser's redirect into a result for the waiting login thread. Start binds the socket
 * and gives it to libmicrohttpd, whose thread runs onRequest to judge the query and queue a page.
 * The verdict travels in the request's own pointer until onCompleted passes it through Deliver
 * into a one-slot queue, where Wait picks it up. The state and port are set before serving starts,
 * so the queue is what the two threads use to hand over data.
 */
#include "internal/auth/callback_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::auth {
namespace {

// A browser that opens the connection and stalls must not keep the server busy.
constexpr unsigned kConnectionTimeoutSeconds = 10;

constexpr char kSuccessPage[] =
    "<html><body><h2>Login successful!</h2><p>You can close this tab.</p>"
    "<script>window.close()</script></body></html>";

// What one request will hand over once its reply has gone out, so that the
// browser sees its page before the login closes the server.
struct Pending {
  errors::Result<std::string> result;
};

// A missing parameter and one without a value both read as "", so callers need no null check.
std::string queryValue(MHD_Connection* conn, const char* key) {
  const char* v = MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, key);
  return v ? v : "";
}

MHD_Result reply(MHD_Connection* conn, unsigned status, std::string_view body,
                 const char* content_type) {
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_Result r = MHD_queue_response(conn, status, resp);
  // The queued reply holds its own reference; this drops ours, whether or not queueing worked.
  MHD_destroy_response(resp);
  return r;
}

// libmicrohttpd may call this several times for one request, with *req_cls null on the first call.
// Each branch sets it before replying: to 1 when there is nothing to report, or to a heap Pending
// that onCompleted takes over and deletes.
MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* /*method*/,
                     const char* /*version*/, const char* /*upload*/, size_t* upload_size,
                     void** req_cls) {
  auto* server = static_cast<CallbackServer*>(cls);
  if (*req_cls != nullptr) {
    // A request body we do not read: swallow it; the reply is already queued.
    *upload_size = 0;
    return MHD_YES;
  }
  if (std::string_view(url) != "/callback") {
    *req_cls = reinterpret_cast<void*>(1);  // marks "replied", carries no result
    return reply(conn, MHD_HTTP_NOT_FOUND, "404 page not found\n", "text/plain; charset=utf-8");
  }
  if (queryValue(conn, "state") != server->State()) {
    *req_cls = new Pending{errors::Fail("state mismatch")};
    return reply(conn, MHD_HTTP_BAD_REQUEST, "Invalid state parameter\n",
                 "text/plain; charset=utf-8");
  }
  if (std::string code = queryValue(conn, "code"); !code.empty()) {
    *req_cls = new Pending{std::move(code)};
    return reply(conn, MHD_HTTP_OK, kSuccessPage, "text/html");
  }
  // The readable description is preferred; the short error code is the fallback.
  std::string why = queryValue(conn, "error_description");
  if (why.empty()) why = queryValue(conn, "error");
  *req_cls = new Pending{errors::Fail("login failed: " + why)};
  return reply(conn, MHD_HTTP_BAD_REQUEST, "Login failed\n", "text/plain; charset=utf-8");
}

void onCompleted(void* cls, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  // The value 1 is a mark and not an address, so it must be filtered out before the cast and
  // delete below.
  if (*req_cls == nullptr || *req_cls == reinterpret_cast<void*>(1)) return;
  auto* pending = static_cast<Pending*>(*req_cls);
  *req_cls = nullptr;
  static_cast<CallbackServer*>(cls)->Deliver(std::move(pending->result));
  delete pending;
}

}  // namespace

errors::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(std::string state) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<CallbackServer> s(new CallbackServer(std::move(state)));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail("listen tcp 127.0.0.1:0: " + errors::Errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so the cause is kept first.
    int err = errno;
    close(fd);
    return errors::Fail("listen tcp 127.0.0.1:0: " + errors::Errno(err));
  }
  // Port 0 let the system choose, and getsockname has since written the real port into addr.
  s->port_ = ntohs(addr.sin_port);
  // The daemon keeps the raw pointer s.get(). It stays valid when the unique_ptr is moved to the
  // caller, and the destructor stops the daemon before the object goes away.
  s->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, onRequest, s.get(),
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, s.get(),
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
  if (!s->daemon_) {
    close(fd);
    return errors::Fail("could not start the callback server");
  }
  return s;
}

CallbackServer::~CallbackServer() { Close(); }

void CallbackServer::Close() {
  // The serving thread is joined before the queue closes, so no Deliver can run after this block.
  // The null check makes a second Close, such as the destructor's, skip the stop.
  if (daemon_) {
    MHD_stop_daemon(daemon_);  // joins the serving thread and closes the listener
    daemon_ = nullptr;
  }
  results_.Close();
}

void CallbackServer::Deliver(errors::Result<std::string> result) {
  (void)results_.TryPush(std::move(result));  // only the first result counts
}

std::optional<errors::Result<std::string>> CallbackServer::Wait(std::chrono::milliseconds d) {
  errors::Result<std::string> out;
  // A timeout and a queue closed while empty both come back as nullopt.
  if (results_.PopFor(out, d) != queue::PopStatus::kItem) return std::nullopt;
  return out;
}

}  // namespace orvane::auth
