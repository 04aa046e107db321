// The fixture of the tests that run the real `orvane hook <event>` as Claude
// Code runs it: a child process with the event on standard input, in a
// workspace with a running broadcast whose server is a local recording peer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "config/config.h"
#include "internal/hooks/internal.h"
#include "internal/session/session.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::hooks {
namespace fs = std::filesystem;

inline constexpr char kStream[] = "hook0001";
inline constexpr char kUsageText[] =
    "usage: orvane hook <prompt|session|tool|post-tool|subagent-start|subagent-stop|stop>\n";

inline int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// A user prompt line, and one API response written as two lines that repeat
// its usage, as Claude Code writes them.
inline const std::string kUserLine = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"add a test"}]}})";
inline const std::string kAssistantText =
    R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"On it."}],"usage":{"input_tokens":12,"output_tokens":3,"cache_read_input_tokens":40,"cache_creation_input_tokens":5}}})";
inline const std::string kAssistantTool =
    R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{}}],"usage":{"input_tokens":12,"output_tokens":3,"cache_read_input_tokens":40,"cache_creation_input_tokens":5}}})";
inline const std::string kSystemLine = R"({"type":"system","content":"compacted"})";
inline const json kUsage = {{"input_tokens", 12}, {"output_tokens", 3}, {"cache_read_input_tokens", 40},
                     {"cache_creation_input_tokens", 5}};

class HookCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::Peer>("metadata-recorder.js");
    workspace_ = sb_.Path("ws");
    fs::create_directories(workspace_);
    transcript_ = sb_.Path("claude/projects/-ws/cs-1.jsonl");
    sb_.WriteFile(transcript_, "");
    ASSERT_TRUE(session::WriteSessionFile(types::SessionFile{.StreamID = kStream,
                                                             .ServerHost = host(),
                                                             .Workspace = workspace_,
                                                             .StartedAt = 100,
                                                             .PID = getpid()}));
  }

  std::string host() const { return "127.0.0.1:" + server_->Ready(); }

  // Claude Code's common keys; cwd lies below the workspace.
  json event(json extra = json::object()) const {
    json e = {{"session_id", "cs-1"}, {"transcript_path", transcript_}, {"cwd", workspace_ + "/src"}};
    e.update(extra);
    return e;
  }

  proc::Output run(const std::vector<std::string>& args, const std::string& input,
                   const std::vector<std::string>& env = {}) const {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary(), "hook"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_data = input;
    std::vector<std::string> all;
    for (auto& kv : config::Current()->environ) {
      if (!kv.starts_with("DEDEZUDU_") && !kv.starts_with("OTEL_")) all.push_back(kv);
    }
    all.insert(all.end(), env.begin(), env.end());
    o.env = all;
    o.dir = workspace_;
    o.timeout = std::chrono::seconds(60);
    auto out = proc::Run(o);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : proc::Output{};
  }
  proc::Output run(const std::string& word, const json& input, const std::vector<std::string>& env = {}) const {
    return run(std::vector<std::string>{word}, input.dump(), env);
  }

  // Makes the server answer every request with status (or "hang") from now on.
  void setMode(const std::string& status) {
    server_->WriteLine("MODE " + status);
    for (std::string line; !(line = server_->ReadLine(5000)).empty();) {
      if (line == "MODE " + status) return;
    }
    ADD_FAILURE() << "the recorder did not take MODE " << status;
  }

  // Every request received so far as the recorder saw it, the body decoded.
  std::vector<json> requests() {
    std::vector<json> out;
    for (std::string line; !(line = server_->ReadLine(300)).empty();) {
      json req = json::parse(line);
      req["body"] = json::parse(req["body"].get<std::string>());
      out.push_back(std::move(req));
    }
    return out;
  }

  // Every metadata message received so far (the hook posts before it exits).
  std::vector<json> posts() {
    std::vector<json> out;
    for (std::string line; !(line = server_->ReadLine(300)).empty();) {
      json req = json::parse(line);
      EXPECT_EQ(req["method"], "POST");
      EXPECT_EQ(req["path"], "/api/lives/metadata");
      out.push_back(json::parse(req["body"].get<std::string>()));
    }
    return out;
  }

  // The single message posted, with its timestamp checked and removed so the
  // rest can be compared whole.
  json onePost(int64_t before) {
    auto all = posts();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return json();
    return withoutTimestamp(all[0], before);
  }
  static json withoutTimestamp(json p, int64_t before) {
    EXPECT_TRUE(p["timestamp"].is_number_integer());
    int64_t ts = p.value("timestamp", int64_t(0));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, now());
    p.erase("timestamp");
    return p;
  }

  json envelope(const std::string& subtype) const {
    return {{"streamId", kStream}, {"type", "metadata"}, {"subtype", subtype}};
  }

  testsupport::Sandbox sb_;
  std::unique_ptr<testsupport::Peer> server_;
  std::string workspace_;
  std::string transcript_;
};

}  // namespace orvane::hooks
