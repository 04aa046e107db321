// `orvane mcp serve` as Claude Code runs it: a child process whose standard
// input and output are pipes held by the test, which writes request lines and
// reads answer lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::mcp::testing {

using jsonutil::json;

// Variables set (or, with an empty optional, removed) for the child only.
using Env = std::map<std::string, std::optional<std::string>>;

class MCPChild {
 public:
  // env entries are set (or, with an empty optional, removed) on top of the
  // test's own environment; dir is the child's working directory.
  explicit MCPChild(const Env& env = {},
                    const std::string& dir = "",
                    std::vector<std::string> args = {"mcp", "serve"}) {
    std::vector<std::string> envList;
    for (const auto& e : config::Current()->environ) {
      std::string name = e.substr(0, e.find('='));
      if (!env.count(name)) envList.push_back(e);
    }
    for (const auto& [k, v] : env)
      if (v) envList.push_back(k + "=" + *v);
    std::vector<std::string> argv = {testsupport::OrvaneBinary()};
    argv.insert(argv.end(), args.begin(), args.end());

    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> av, ev;
      for (auto& s : argv) av.push_back(s.data());
      av.push_back(nullptr);
      for (auto& s : envList) ev.push_back(s.data());
      ev.push_back(nullptr);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    fcntl(in_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFD, FD_CLOEXEC);
    fcntl(err_, F_SETFD, FD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
  }

  ~MCPChild() {
    CloseInput();
    if (!status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
    close(err_);
  }
  MCPChild(const MCPChild&) = delete;
  MCPChild& operator=(const MCPChild&) = delete;

  // Writes bytes as they are (add the newline yourself); false once the
  // child no longer reads.
  bool Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(in_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const std::string& line) { return Write(line + "\n"); }

  // The next line the child writes, without its newline; nullopt when none
  // comes within timeout_ms or the output ended.
  std::optional<std::string> ReadLine(int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd p {out_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends one request and decodes the line that answers it.
  json Call(const json& request) {
    if (!Send(request.dump())) return json("<write failed>");
    auto line = ReadLine();
    if (!line) return json("<no answer>");
    auto j = jsonutil::Parse(*line);
    return j ? *j : json("<not json: " + *line + ">");
  }

  // A tools/call with the given id; returns the result's text and isError,
  // or "<...>" texts that make the test's comparison fail.
  struct ToolOutcome {
    std::string text;
    bool isError = false;
  };
  ToolOutcome CallTool(const std::string& name, const json& arguments = json::object()) {
    json req = {{"jsonrpc", "2.0"},
                {"id", ++nextID_},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}};
    json a = Call(req);
    if (!a.is_object() || a.value("id", json()) != nextID_ || !a.contains("result"))
      return {"<unexpected answer: " + a.dump() + ">", true};
    const json& r = a["result"];
    if (!r.contains("content") || r["content"].size() != 1 || r["content"][0]["type"] != "text")
      return {"<unexpected result: " + r.dump() + ">", true};
    return {r["content"][0]["text"].get<std::string>(), r.value("isError", true)};
  }

  // Closes our end of the child's standard output, as a client that left.
  void CloseOutputForTest() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The exit status (-1 for a signal) once the child ended within timeout_ms.
  std::optional<int> Wait(int timeout_ms = 10000) {
    testsupport::WaitFor(
        [&] {
          int st;
          if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return status_.has_value();
        },
        timeout_ms);
    return status_;
  }

  // Everything the child wrote to standard error so far (call after Wait).
  std::string Stderr() {
    std::string all;
    char chunk[4096];
    fcntl(err_, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
    return all;
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_;
  std::optional<int> status_;
  int nextID_ = 100;
};

}  // namespace orvane::mcp::testing
