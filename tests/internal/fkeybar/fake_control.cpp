/*
 * Runs a libmicrohttpd daemon whose connection threads call handle, which gathers a request,
 * passes it to Answer and sends the reply back as JSON. A request for /events gets a Stream
 * instead, and readStream pulls its lines from NextEvent until the server stops or the client
 * leaves. The setters and the connection threads share their state under mu_: a new body raises
 * version_ and wakes the waiting streams. Stop has to wake them too, before it shuts the daemon
 * down.
 */
#include "fake_control.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "jsonutil/jsonutil.h"

namespace orvane::fkeybar {
namespace {

// Collects one request's body across the calls of handle; made on the first call, deleted on the
// last.
struct ConnState {
  std::string body;
};

// One /events response: its own position in the fake's versions.
struct Stream {
  FakeControl* fake;
  // version_ starts at 1, so 0 makes the first NextEvent return at once, as the init line.
  uint64_t seen = 0;
  std::string out;
  size_t sent = 0;
};

// Blocks in NextEvent once the current line is fully sent. A line longer than max goes out in
// pieces: 5000 bytes with a max of 4000 take two calls, 4000 and then 1000.
ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
  auto* st = static_cast<Stream*>(cls);
  if (st->sent == st->out.size()) {
    std::string line = st->fake->NextEvent(st->seen);
    if (line.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    st->out = "data: " + line + "\n\n";
    st->sent = 0;
  }
  size_t n = std::min(max, st->out.size() - st->sent);
  std::memcpy(buf, st->out.data() + st->sent, n);
  st->sent += n;
  return static_cast<ssize_t>(n);
}

// libmicrohttpd calls this several times for a request: first with a null *state, then with each
// part of the body, last with *uploadSize at 0, when the answer is made.
MHD_Result handle(void* cls, MHD_Connection* conn, const char* url, const char* method,
                  const char* /*version*/, const char* upload, size_t* uploadSize, void** state) {
  auto* self = static_cast<FakeControl*>(cls);
  if (!*state) {
    *state = new ConnState();
    return MHD_YES;
  }
  auto* st = static_cast<ConnState*>(*state);
  if (*uploadSize > 0) {
    // The upload buffer is good for this call only, hence the copy; setting the size to 0 reports
    // the bytes as consumed.
    st->body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  FakeControl::Request req;
  req.method = method;
  req.path = url;
  req.body = std::move(st->body);
  delete st;
  *state = nullptr;
  if (const char* key = MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, "key"))
    req.query = std::string("key=") + key;
  if (const char* ct = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Content-Type"))
    req.contentType = ct;
  std::chrono::milliseconds delay{0};
  // Taken now because req is moved away on the next line. Answer still records an /events request,
  // but its reply and delay go unused.
  const bool events = req.path == "/events";
  std::string reply = self->Answer(std::move(req), &delay);
  if (events) {
    MHD_Response* resp = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, readStream, new Stream{self}, [](void* cls) { delete static_cast<Stream*>(cls); });
    MHD_add_response_header(resp, "Content-Type", "text/event-stream");
    MHD_Result ret = MHD_queue_response(conn, MHD_HTTP_OK, resp);
    // Drops only this function's reference; the queued response keeps the Stream until
    // libmicrohttpd is done with it.
    MHD_destroy_response(resp);
    return ret;
  }
  // Sleeps after Answer has released mu_, so a slow reply holds up neither the setters nor other
  // connections.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  MHD_Response* resp =
      MHD_create_response_from_buffer(reply.size(), reply.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(resp, "Content-Type", "application/json");
  MHD_Result ret = MHD_queue_response(conn, MHD_HTTP_OK, resp);
  MHD_destroy_response(resp);
  return ret;
}

}  // namespace

FakeControl::FakeControl(std::string sockPath) : sockPath_(std::move(sockPath)) { Start(); }

FakeControl::~FakeControl() { Stop(); }

void FakeControl::Start() {
  if (daemon_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Without this reset, streams opened after a Stop and Start would end at once.
    stopping_ = false;
  }
  // A socket file left behind would make bind fail.
  unlink(sockPath_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sockPath_.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
    throw std::runtime_error("fake control: cannot listen on " + sockPath_);
  // Each connection needs its own thread, as an open /events blocks in NextEvent. The port of 0 is
  // unused, since the daemon gets a listening socket.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr,
      &handle, this,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_END);
  if (!daemon_) throw std::runtime_error("fake control: daemon did not start");
}

void FakeControl::Stop() {
  if (!daemon_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  // Must come before MHD_stop_daemon, which waits for the connection threads; one still waiting in
  // NextEvent would never finish.
  changed_.notify_all();
  // Quiescing hands the listening socket back, so closing it is up to this method.
  MHD_socket fd = MHD_quiesce_daemon(daemon_);
  MHD_stop_daemon(daemon_);
  if (fd != MHD_INVALID_SOCKET) close(fd);
  daemon_ = nullptr;
  unlink(sockPath_.c_str());
}

void FakeControl::SetStatus(std::string body) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = std::move(body);
    ++version_;
  }
  changed_.notify_all();
}
void FakeControl::SetPanes(std::string body) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    panes_ = std::move(body);
    ++version_;
  }
  changed_.notify_all();
}

// The caller must hold mu_.
std::string FakeControl::eventLocked(const char* type) const {
  // The status body with the panes and the type added; a body that is no
  // JSON object goes out as it is, as a broken orchestrator would send it.
  auto j = jsonutil::Parse(status_);
  if (!j || !j->is_object()) return status_;
  if (auto panes = jsonutil::Parse(panes_)) (*j)["panes"] = *panes;
  (*j)["type"] = type;
  return j->dump();
}

std::string FakeControl::NextEvent(uint64_t& seen) {
  std::unique_lock<std::mutex> lk(mu_);
  const bool first = seen == 0;
  changed_.wait(lk, [&] { return stopping_ || version_ > seen; });
  if (stopping_) return "";
  // Jumps to the newest version, so changes may merge: with seen at 1, two Sets before the thread
  // wakes give one event and leave seen at 3.
  seen = version_;
  return eventLocked(first ? "init" : "status");
}
void FakeControl::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  delay_ = d;
}
std::vector<FakeControl::Request> FakeControl::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}
int FakeControl::Count(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

// Reads the reply and the delay under one lock. Other paths, POSTs included, get "{}"; req is
// moved last because its path is read first.
std::string FakeControl::Answer(Request req, std::chrono::milliseconds* delay) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string reply = "{}";
  if (req.path == "/status") reply = status_;
  else if (req.path == "/panes") reply = panes_;
  *delay = delay_;
  requests_.push_back(std::move(req));
  return reply;
}

}  // namespace orvane::fkeybar
