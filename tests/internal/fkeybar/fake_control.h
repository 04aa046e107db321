// A stand-in for the orchestrator's control server on a Unix socket: answers
// /status and /panes with bodies the test sets, streams them on /events (an
// init line, then a status line after every change) and records every
// request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace orvane::fkeybar {

class FakeControl {
 public:
  struct Request {
    std::string method, path, query, contentType, body;
  };

  explicit FakeControl(std::string sockPath);
  ~FakeControl();
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  // Listening starts in the constructor; Stop closes the socket and removes
  // its file (a gone orchestrator), Start listens again.
  void Start();
  void Stop();

  void SetStatus(std::string body);
  void SetPanes(std::string body);
  void SetDelay(std::chrono::milliseconds d);
  std::vector<Request> Requests() const;
  int Count(const std::string& path) const;

  // Called on the server's threads: records req and says what to answer.
  std::string Answer(Request req, std::chrono::milliseconds* delay);
  // The next event line after the version seen (updated); waits for one;
  // empty once the server stops.
  std::string NextEvent(uint64_t& seen);

 private:
  std::string eventLocked(const char* type) const;

  std::string sockPath_;
  MHD_Daemon* daemon_ = nullptr;
  mutable std::mutex mu_;  // guards the fields below
  std::string status_ = "{}";
  std::string panes_ = "null";
  std::chrono::milliseconds delay_{0};
  std::vector<Request> requests_;
  uint64_t version_ = 1;  // bumped by every Set
  bool stopping_ = false;
  std::condition_variable changed_;
};

}  // namespace orvane::fkeybar
