// The control server's plumbing: the socket, the daemon, the peer check and
// the router. The handlers live in handlers.cpp, the event stream in events.cpp.
//
// Threads: libmicrohttpd serves every connection from its one polling
// thread, so no handler waits: the handlers answer from the status or hand a
// message to the state machine (send posts it and returns). A request whose
// reply is the state machine's verdict, and an /events stream with nothing to
// send, are suspended and left to the EventPump rather than waited for; the
// verdict resumes its request from whichever thread gives it. Stopping the
// listener resumes whatever is suspended (streams end, seeing the stopping
// flag; unanswered requests get a 503), then stops the daemon's thread.
#include <microhttpd.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/control/server_internal.h"
#include "internal/session/session.h"
#include "internal/telemetry/telemetry.h"
#include "internal/util/util.h"

namespace orvane::control {
namespace {

// Larger than any image the agent can share, small enough that a runaway
// client cannot exhaust memory.
constexpr size_t kMaxBodyBytes = 64u << 20;
// Clients connect in bursts (every screen, every hook); the kernel's largest
// queue lets none of them be refused.
constexpr int kListenBacklog = SOMAXCONN;
// A connection silent for this long (headers or body not coming, a client
// that went quiet) is closed; /events streams send keep-alives more often.
constexpr unsigned kIdleTimeoutSeconds = 30;

constexpr char kNotFound[] = "404 page not found";

using Handler = Reply (*)(Listener&, const Request&);
using Asker = Question (*)(Listener&, const Request&);

// One of handler and asker; neither for /events, which streams.
struct Route {
  const char* path;
  bool postOnly;
  Handler handler;
  Asker asker = nullptr;
};

constexpr Route kRoutes[] = {
    {"/status", false, HandleStatus},
    {"/panes", false, HandlePanes},
    {"/events", false, nullptr},
    {"/fkey", true, HandleFKey},
    {"/start-stream", true, nullptr, AskStartStream},
    {"/stop-broadcast", true, nullptr, AskStopBroadcast},
    {"/new-pin", true, nullptr, AskNewPin},
    {"/restart-claude", true, HandleRestartClaude},
    {"/change-server", true, HandleChangeServer},
    {"/image-queued", true, HandleImageQueued},
    {"/configure-otel", true, HandleConfigureOTEL},
};

const Route* findRoute(std::string_view path) {
  for (const auto& r : kRoutes)
    if (path == r.path) return &r;
  return nullptr;
}

// A request whose body is still arriving.
struct Pending {
  const Route* route;
  std::string body;
  bool tooLarge = false;
  std::shared_ptr<Ask> ask;  // once its question is asked
};

// Marks a request answered at its headers; its body, if any, is discarded.
char answeredEarly;

MHD_Result queueReply(MHD_Connection* conn, const Reply& rep) {
  MHD_Response* resp = MHD_create_response_from_buffer(
      rep.body.size(), const_cast<char*>(rep.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  if (!rep.contentType.empty())
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, rep.contentType.c_str());
  MHD_Result r = MHD_queue_response(conn, rep.status, resp);
  MHD_destroy_response(resp);
  return r;
}

// The socket is 0600 already; this also refuses a peer that reached it some
// other way (a descriptor passed on, a looser mode set by hand).
bool peerIsOwner(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return false;
  int fd = info->connect_fd;
#if defined(__linux__)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == geteuid();
#endif
}

// Whether the request's Content-Length headers disagree: a proxy in between
// and this server could then read different bodies from the same bytes.
bool conflictingContentLength(MHD_Connection* conn) {
  struct Seen {
    const char* first = nullptr;
    bool conflict = false;
  } seen;
  MHD_get_connection_values(
      conn, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* s = static_cast<Seen*>(cls);
        if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0) return MHD_YES;
        if (!s->first) s->first = value;
        else if (std::strcmp(s->first, value) != 0) s->conflict = true;
        return MHD_YES;
      },
      &seen);
  return seen.conflict;
}

// Sends the question and replies once its verdict comes, the connection
// suspended meanwhile; the daemon calls onRequest again when it is resumed.
MHD_Result ask(Listener& l, MHD_Connection* conn, Pending& p, Question q) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return queueReply(conn, TextError(500, "no connection"));
  p.ask = std::make_shared<Ask>(Ask{conn, info->connect_fd, Clock::now() + l.answerWait});
  q.verdict->OnGiven([give = l.pump->AnswerFunc(p.ask), accepted = std::move(q.accepted)](
                         std::optional<std::string> refusal) { give(refusal ? Refused(*refusal) : accepted); });
  if (l.send) l.send(std::move(q.msg));
  if (auto now = l.pump->Await(p.ask)) return queueReply(conn, *now);
  return MHD_YES;
}

MHD_Result answerAtHeaders(MHD_Connection* conn, void** req_cls, const Reply& rep) {
  *req_cls = &answeredEarly;
  return queueReply(conn, rep);
}

MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                     const char* /*version*/, const char* upload, size_t* upload_size,
                     void** req_cls) {
  auto* l = static_cast<Listener*>(cls);
  if (*req_cls == nullptr) {
    if (!peerIsOwner(conn)) return answerAtHeaders(conn, req_cls, TextError(403, "forbidden"));
    if (conflictingContentLength(conn))
      return answerAtHeaders(conn, req_cls, TextError(400, "conflicting content-length"));
    const Route* route = findRoute(url);
    if (!route) return answerAtHeaders(conn, req_cls, TextError(404, kNotFound));
    if (route->postOnly && std::strcmp(method, "POST") != 0)
      return answerAtHeaders(conn, req_cls, TextError(405, "method not allowed"));
    *req_cls = new Pending{route};
    return MHD_YES;
  }
  if (*req_cls == &answeredEarly) {
    *upload_size = 0;
    return MHD_YES;
  }
  auto* p = static_cast<Pending*>(*req_cls);
  if (*upload_size > 0) {
    if (p->body.size() + *upload_size > kMaxBodyBytes)
      p->tooLarge = true;
    else if (!p->tooLarge)
      p->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (p->ask) {
    // Resumed: with its reply, or with none when its client has left.
    auto rep = l->pump->Take(*p->ask);
    return rep ? queueReply(conn, *rep) : MHD_NO;
  }
  if (p->tooLarge) return queueReply(conn, TextError(413, "request body too large"));
  Request req{conn, std::move(p->body)};
  if (p->route->asker) return ask(*l, conn, *p, p->route->asker(*l, req));
  if (!p->route->handler) {
    MHD_Response* resp = NewEventStream(*l, conn);
    if (!resp) return queueReply(conn, TextError(500, "streaming not supported"));
    MHD_Result r = MHD_queue_response(conn, MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    return r;
  }
  return queueReply(conn, p->route->handler(*l, req));
}

void onCompleted(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  if (*req_cls != nullptr && *req_cls != &answeredEarly) delete static_cast<Pending*>(*req_cls);
  *req_cls = nullptr;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Binds and listens on path with mode 0600. Nobody can connect between bind
// and the chmod: a socket that does not listen yet refuses every connection.
errors::Result<int> listenUnix(const std::string& path) {
  auto fail = [&](int err, int fd) {
    if (fd >= 0) close(fd);
    return errors::Fail("listen unix " + path + ": " + errors::Errno(err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return errors::Fail("listen unix " + path + ": socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
#ifdef SOCK_CLOEXEC
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) return fail(errno, -1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno, fd);
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, kListenBacklog) != 0) {
    int err = errno;
    unlink(path.c_str());
    return fail(err, fd);
  }
  return fd;
}

}  // namespace

Reply TextError(unsigned status, std::string_view text) {
  return Reply{status, std::string(text) + "\n", kTextPlain};
}

std::string Request::Query(const char* key) const {
  const char* v = MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, key);
  return v ? v : "";
}

std::string ControlSocketPath() { return session::OrvaneDir() + "/control.sock"; }

errors::Result<ListenerPtr> StartControlServer(types::SharedStatus& status, SendFunc send,
                                               ServerOptions options) {
  util::DebugEnabled();  // read the environment at start, not at the first request
  if (!options.configureOTEL) options.configureOTEL = telemetry::ConfigureOTEL;
  std::string path = ControlSocketPath();
  (void)util::MakeDirs(parentDir(path), 0700);  // a failure shows when binding
  // A running orchestrator keeps its socket; only one that died has its left
  // over socket replaced.
  if (auto running = RunningAt(path)) return tl::unexpected(AlreadyRunning(*running));
  unlink(path.c_str());
  auto fd = listenUnix(path);
  if (!fd) return tl::unexpected(fd.error());

  if (!options.otel) options.otel = std::make_shared<OtelSlot>();
  ListenerPtr l(new Listener{status, std::move(send), std::move(options.configureOTEL), std::move(options.otel),
                             options.keepaliveInterval, options.answerWait, path});
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    l->dev = st.st_dev;
    l->ino = st.st_ino;
  }
  l->pump = std::make_unique<EventPump>();
  l->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
      nullptr, onRequest, l.get(), MHD_OPTION_LISTEN_SOCKET, *fd, MHD_OPTION_NOTIFY_COMPLETED,
      onCompleted, l.get(), MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_END);
  if (!l->daemon) {
    close(*fd);
    return errors::Fail("listen unix " + path + ": could not start the http server");
  }
  return l;
}

void ListenerDeleter::operator()(Listener* l) const {
  l->stopping = true;
  // The daemon may not stop with connections suspended.
  if (l->pump) l->pump->Stop();
  if (l->daemon) MHD_stop_daemon(l->daemon);  // joins its threads, closes the listening socket
  struct stat st {};
  if (lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino)
    unlink(l->path.c_str());
  delete l;
}

void CleanupControlSocket(ListenerPtr listener) {
  if (listener) {
    listener.reset();
    return;
  }
  unlink(ControlSocketPath().c_str());
}

}  // namespace orvane::control
