// What the control server's files share: the listener's state and the reply
// shape of the handlers.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/control/control.h"

struct MHD_Connection;
struct MHD_Daemon;
struct MHD_Response;

namespace orvane::control {

using Clock = std::chrono::steady_clock;

// A handler's answer, queued by the router.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string contentType;
};

inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";
inline constexpr char kJSON[] = "application/json";

// A plain-text error: the text and a line feed, labelled text/plain even
// where the text looks like JSON (what clients of the socket expect).
Reply TextError(unsigned status, std::string_view text);

// What a request the state machine did not answer in time gets.
Reply NoAnswer();

struct Listener;

// A request answered by the state machine's verdict: held suspended until the
// verdict is given, answerWait passes, its client leaves or the server stops.
struct Ask {
  MHD_Connection* conn = nullptr;
  int fd = -1;
  Clock::time_point deadline;
  // Guarded by the pump's lock: the reply once known, and whether the
  // connection is suspended now.
  std::optional<Reply> reply;
  bool suspended = false;
};

// An /events stream's state, shared by its reader (the daemon's thread) and
// the pump (which only looks while the stream is suspended).
struct EventStream {
  Listener& l;
  MHD_Connection* conn;
  int fd;
  queue::QueuePtr<std::string> events;
  std::string out;  // produced, not yet handed to the daemon
  size_t sent = 0;
  Clock::time_point nextKeepalive;
};

// Whether a suspended stream should be resumed: its reader then has
// something to do (send, or end the stream).
bool WantsResume(EventStream& s, Clock::time_point now);
// True when the client has closed its end (or the socket failed).
bool PeerGone(int fd);

// Wakes the EventPump's thread: a self-pipe.
class PumpWaker {
 public:
  PumpWaker();
  ~PumpWaker();
  PumpWaker(const PumpWaker&) = delete;
  PumpWaker& operator=(const PumpWaker&) = delete;
  // Never blocks; wakes that come before the pump looks again are one wake.
  void Wake();
  // Empties the pipe; the pump's thread only.
  void Drain();
  int ReadFd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> pending_{false};
};

// The suspended connections. The daemon serves every connection from its one
// polling thread, so a connection with nothing to send must not hold it: an
// /events stream with nothing to send and a request waiting for the state
// machine's verdict are suspended and handed here. This pump's thread resumes
// a stream when an event has come, its keep-alive is due, its client left or
// the server stops, and a request when its answer time has passed (503) or
// its client left; the verdict's callback resumes it with its answer, from
// whichever thread gives it. The thread sleeps in poll(2) on the suspended
// connections' sockets (for their clients leaving) and on a waker that new
// lines, new suspensions and the stop ring, until the earliest deadline:
// nothing runs while nothing happens.
//
// What the subscriptions and the verdicts' callbacks reach lives in a State
// they share, since a line or an answer may come after the server has
// stopped: it then changes nothing.
class EventPump {
 public:
  EventPump();
  ~EventPump();  // Stop, if not done
  // Suspends the stream's connection until it has something to send; false
  // (nothing suspended) once the pump has stopped.
  bool Suspend(EventStream* s);
  // Forgets a stream that ended.
  void Forget(EventStream* s);
  // Suspends the request's connection until its answer; its reply now,
  // without suspending, when it has one already (given while it was sent, or
  // the pump has stopped).
  std::optional<Reply> Await(const std::shared_ptr<Ask>& a);
  // What the request's verdict calls with the reply; any thread, at any
  // time. The first reply counts.
  std::function<void(Reply)> AnswerFunc(std::shared_ptr<Ask> a) const;
  // The request's reply once resumed; none when its client left first.
  std::optional<Reply> Take(Ask& a);
  // Resumes every suspended connection (streams then end, seeing the server
  // stop; requests get a 503) and ends the thread. Must come before the
  // daemon is stopped.
  void Stop();
  // What a subscription calls when it has queued a line.
  std::function<void()> WakeFunc() const;

 private:
  struct State;
  void run();
  int resumeDue(std::vector<pollfd>& fds);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct Listener {
  types::SharedStatus& status;
  SendFunc send;
  ConfigureOTELFunc configureOTEL;
  std::shared_ptr<OtelSlot> otel;
  std::chrono::milliseconds keepalive;
  std::chrono::milliseconds answerWait;
  std::string path;
  // The socket file this listener bound, so that clean-up never removes a
  // socket another orchestrator has put there since.
  dev_t dev = 0;
  ino_t ino = 0;
  MHD_Daemon* daemon = nullptr;
  // Set when the server stops, so that /events streams end at once.
  std::atomic<bool> stopping{false};
  // Serialises /configure-otel; held across ConfigureOTEL, so otel->mu may
  // be taken inside it but never the other way round.
  std::mutex otelMu;
  std::unique_ptr<EventPump> pump;
};

// An orchestrator found listening on the control socket.
struct Running {
  pid_t pid = 0;  // 0 when unknown
  bool answered = false;
};
// The orchestrator listening on the socket at path; nullopt when nobody is
// (no file, not a socket, nobody listening: one that died left it).
std::optional<Running> RunningAt(const std::string& path);
// "orvane is already running (pid N)", of kind kAlreadyRunning.
errors::Error AlreadyRunning(const Running& r);

// One request as the handlers see it.
struct Request {
  MHD_Connection* conn = nullptr;
  std::string body;
  // The first value of a query parameter; "" when absent or valueless.
  std::string Query(const char* key) const;
};

// Request bodies: a JSON object (or null); unknown keys are ignored, missing
// ones stay empty, a known key of the wrong type fails the decode.
struct StartStreamBody {
  bool promptSharing = false;
  bool shareProjectInfo = false;
  std::string claudeResumeId;
};
struct StopBody {
  std::string message, conclusion, gitCommit, gitBranch;
};
struct ConfigureOTELBody {
  std::string endpoint;
  bool insecure = false;
  std::string serviceName;
};

std::optional<StartStreamBody> decodeStartStream(const std::string& body);
std::optional<StopBody> decodeStop(const std::string& body);
std::optional<ConfigureOTELBody> decodeConfigureOTEL(const std::string& body);

Reply HandleStatus(Listener& l, const Request& r);
Reply HandlePanes(Listener& l, const Request& r);
Reply HandleFKey(Listener& l, const Request& r);
Reply HandleRestartClaude(Listener& l, const Request& r);
Reply HandleChangeServer(Listener& l, const Request& r);
Reply HandleImageQueued(Listener& l, const Request& r);
Reply HandleConfigureOTEL(Listener& l, const Request& r);

// A request the state machine must judge: the message to send, the verdict
// it carries, and the reply when the verdict accepts (a refusal is a 409
// with its reason).
struct Question {
  types::OrchestratorMsg msg;
  types::VerdictPtr verdict;
  Reply accepted;
};

// What a refusal gets.
Reply Refused(const std::string& why);

Question AskStartStream(Listener& l, const Request& r);
Question AskNewPin(Listener& l, const Request& r);
Question AskStopBroadcast(Listener& l, const Request& r);

// The /events stream: a response whose body never ends on its own.
MHD_Response* NewEventStream(Listener& l, MHD_Connection* conn);

}  // namespace orvane::control
