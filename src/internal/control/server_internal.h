// What the control server's files share: the listener's state and the reply
// shape of the handlers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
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

struct EventStream;

// Wakes the EventPump's thread: a self-pipe, shared with the subscriptions
// whose new lines it announces, so that a line broadcast just as the server
// stops writes into a pipe still open rather than into a freed pump.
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

// The /events streams that wait for something to send. The daemon serves
// every connection from its one polling thread, so a stream with nothing to
// send must not hold it: it is suspended and handed here, and this pump's
// thread resumes it when an event has come, its keep-alive is due, its client
// left or the server stops. The thread sleeps in poll(2) on the waiting
// streams' sockets (for their clients leaving) and on a waker that new lines,
// new waiting streams and the stop ring, until the earliest keep-alive is
// due: nothing runs while nothing happens.
class EventPump {
 public:
  EventPump();
  ~EventPump();  // Stop, if not done
  // Suspends the stream's connection until it has something to send; false
  // (nothing suspended) once the pump has stopped.
  bool Suspend(EventStream* s);
  // Forgets a stream that ended.
  void Forget(EventStream* s);
  // Resumes every suspended stream (they then end, seeing the server stop)
  // and ends the thread. Must come before the daemon is stopped.
  void Stop();
  // What a subscription calls when it has queued a line.
  std::function<void()> WakeFunc() const;

 private:
  void run();
  std::shared_ptr<PumpWaker> waker_ = std::make_shared<PumpWaker>();
  std::mutex mu_;  // guards suspended_ and stopped_
  std::vector<EventStream*> suspended_;
  bool stopped_ = false;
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
Reply HandleStartStream(Listener& l, const Request& r);
Reply HandleNewPin(Listener& l, const Request& r);
Reply HandleStopBroadcast(Listener& l, const Request& r);
Reply HandleRestartClaude(Listener& l, const Request& r);
Reply HandleChangeServer(Listener& l, const Request& r);
Reply HandleImageQueued(Listener& l, const Request& r);
Reply HandleConfigureOTEL(Listener& l, const Request& r);

// The /events stream: a response whose body never ends on its own.
MHD_Response* NewEventStream(Listener& l, MHD_Connection* conn);

}  // namespace orvane::control
