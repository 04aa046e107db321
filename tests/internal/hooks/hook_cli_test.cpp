// The real `orvane hook <event>` run as Claude Code runs it: a child process
// with the event on standard input, in a workspace with a running broadcast
// whose server is a local recording peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/control/control.h"
#include "internal/hooks/internal.h"
#include "internal/session/session.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/sandbox.h"
#include "hook_fixture.h"

namespace fs = std::filesystem;

namespace orvane::hooks {
namespace {

TEST_F(HookCommand, UsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"foo"}, {"Prompt"}}) {
    auto out = run(args, event().dump());
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, kUsageText);
    EXPECT_EQ(out.out, "");
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(HookCommand, InputThatCannotBeUsedEndsQuietly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "prompt {"},
      {"not an object", "[1,2]"},
      {"cwd of the wrong type", R"({"cwd":5,"prompt":"x"})"},
      {"prompt of the wrong type", event({{"prompt", 7}}).dump()},
      {"outside every workspace", event({{"cwd", sb_.Path("elsewhere")}, {"prompt", "x"}}).dump()},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    auto out = run(std::vector<std::string>{"prompt"}, input);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out, "");
  }
  auto session = run("session", event({{"cwd", "/"}, {"source", "startup"}}));
  EXPECT_EQ(session.exit_code, 0);
  EXPECT_EQ(session.out, "") << "no broadcast here: nothing is added to the agent's context";
  EXPECT_TRUE(posts().empty());
}

TEST_F(HookCommand, PromptCarriesNewLinesAndUsageCountedOncePerResponse) {
  append(transcript_, kUserLine + "\n" + kSystemLine + "\n" + kAssistantText + "\n" + kAssistantTool + "\n");
  int64_t before = now();
  auto out = run("prompt", event({{"prompt", "add a test"}}));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
  json want = envelope("prompt");
  want["prompt"] = "add a test";
  want["transcriptLines"] = json::array({json::parse(kUserLine), json::parse(kAssistantText), json::parse(kAssistantTool)});
  want["usage"] = kUsage;
  EXPECT_EQ(onePost(before), want);

  // Nothing new: neither lines nor usage.
  run("prompt", event({{"prompt", "again"}}));
  json again = envelope("prompt");
  again["prompt"] = "again";
  EXPECT_EQ(onePost(before), again);
}

// A hook's debug lines name the conversation: they are written only while
// debugging is on, in orvane's home, for its owner alone.
TEST_F(HookCommand, DebugLinesOnlyWhileDebuggingInAPrivateFile) {
  const std::string log = sb_.OrvaneHome() + "/debug.log";
  EXPECT_EQ(run("prompt", event({{"prompt", "quiet"}}), {"ORVANE_DEBUG="}).exit_code, 0);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_FALSE(fs::exists(log));

  EXPECT_EQ(run("prompt", event({{"prompt", "traced"}}), {"ORVANE_DEBUG=1"}).exit_code, 0);
  EXPECT_EQ(posts().size(), 1u);
  const std::string text = testsupport::ReadFile(log);
  EXPECT_NE(text.find("streamId=" + std::string(kStream) + ", claudeSessionId=cs-1"), std::string::npos) << text;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HookCommand, SecretsAreHiddenInWhatIsPosted) {
  const std::string line =
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"use ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789"}]}})";
  append(transcript_, line + "\n");
  int64_t before = now();
  auto out = run("prompt", event({{"prompt", "deploy with Zq9vL2pW8xYt and PASSWORD=correcthorse"}}),
                 {"DEPLOY_TOKEN=Zq9vL2pW8xYt"});
  EXPECT_EQ(out.exit_code, 0);
  json got = onePost(before);
  EXPECT_EQ(got["prompt"], "deploy with ************ and PASSWORD=************");
  EXPECT_EQ(got["transcriptLines"][0]["message"]["content"][0]["text"], "use ghp_************************************");
  EXPECT_EQ(got["streamId"], kStream);

  // Off: as it is.
  run("prompt", event({{"prompt", "PASSWORD=correcthorse"}}), {"ORVANE_REDACT=0"});
  EXPECT_EQ(onePost(before)["prompt"], "PASSWORD=correcthorse");

  // A bad extra pattern stops the hook before anything is posted.
  std::string extra = sb_.WriteFile("extra", "ok-[0-9]+\nbad[\n");
  auto bad = run("prompt", event({{"prompt", "x"}}), {"ORVANE_REDACT_EXTRA=" + extra});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("bad extra pattern \"bad[\""), std::string::npos) << bad.err;
  EXPECT_TRUE(posts().empty());
}

TEST_F(HookCommand, SessionStartTellsTheAgentItIsOnAir) {
  append(transcript_, kUserLine + "\n");
  int64_t before = now();
  auto out = run("session", event({{"source", "resume"}}));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, R"({"hookSpecificOutput":{"additionalContext":"This session is being broadcasted online at http://)" +
                         host() + "/lives/" + kStream +
                         R"(. Avoid showing sensitive secrets, API keys, or passwords in your output.","hookEventName":"SessionStart"}})");
  json want = envelope("session_start");
  want["source"] = "resume";
  want["claudeSessionId"] = "cs-1";
  want["sessionSummary"] = "add a test";
  want["transcriptLines"] = json::array({json::parse(kUserLine)});
  EXPECT_EQ(onePost(before), want);

  // A fresh session has no prompt yet and no transcript lines.
  sb_.WriteFile(transcript_, "");
  fs::remove_all(*session::TranscriptCursorDir(kStream));
  run("session", event({{"source", "startup"}}));
  json fresh = envelope("session_start");
  fresh["source"] = "startup";
  fresh["claudeSessionId"] = "cs-1";
  EXPECT_EQ(onePost(before), fresh);
}

TEST_F(HookCommand, ToolUseAndPlan) {
  append(transcript_, kAssistantTool + "\n");
  int64_t before = now();
  json input = {{"plan", "# Plan\n1. test"}};
  run("tool", event({{"tool_name", "ExitPlanMode"}, {"tool_input", input}, {"tool_use_id", "toolu_9"}}));
  auto all = posts();
  ASSERT_EQ(all.size(), 2u);
  json plan = envelope("plan");
  plan["planMarkdown"] = "# Plan\n1. test";
  EXPECT_EQ(withoutTimestamp(all[0], before), plan) << "the plan goes first";
  json tool = envelope("tool_use");
  tool["toolName"] = "ExitPlanMode";
  tool["toolInput"] = input;
  tool["toolUseId"] = "toolu_9";
  tool["claudeSessionId"] = "cs-1";
  tool["transcriptPath"] = transcript_;
  tool["transcriptLines"] = json::array({json::parse(kAssistantTool)});
  EXPECT_EQ(withoutTimestamp(all[1], before), tool);

  // Without a plan, or without tool_input at all: one post, toolInput null.
  for (const json& e : {event({{"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", ""}}}, {"tool_use_id", "t"}}),
                        event({{"tool_name", "Bash"}, {"tool_use_id", "t"}})}) {
    run("tool", e);
    json got = onePost(before);
    EXPECT_EQ(got["subtype"], "tool_use");
    EXPECT_EQ(got["toolInput"], e.contains("tool_input") ? e["tool_input"] : json());
    EXPECT_TRUE(got.contains("toolInput"));
    EXPECT_FALSE(got.contains("transcriptLines"));
  }
}

TEST_F(HookCommand, PostToolResponseIsCutWhenALongString) {
  append(transcript_, kAssistantText + "\n");
  int64_t before = now();
  json object = {{"stdout", std::string(5000, 'o')}, {"exit_code", 0}};
  const std::vector<std::pair<json, json>> cases = {
      {json(std::string(5000, 's')), json(std::string(2000, 's'))},
      {object, object},
      {json(), json()},
  };
  bool first = true;
  for (const auto& [response, want] : cases) {
    json e = event({{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}, {"tool_use_id", "toolu_2"}});
    if (!response.is_null()) e["tool_response"] = response;
    EXPECT_EQ(run("post-tool", e).exit_code, 0);
    json expected = envelope("tool_use_end");
    expected["toolName"] = "Bash";
    expected["toolInput"] = {{"command", "ls"}};
    expected["toolResponse"] = want;
    expected["toolUseId"] = "toolu_2";
    expected["claudeSessionId"] = "cs-1";
    expected["transcriptPath"] = transcript_;
    if (first) {
      expected["transcriptLines"] = json::array({json::parse(kAssistantText)});
      expected["usage"] = kUsage;
    }
    first = false;
    EXPECT_EQ(onePost(before), expected);
  }
}

TEST_F(HookCommand, SubagentStartAndStopReadTheirOwnTranscripts) {
  append(transcript_, kUserLine + "\n");
  std::string agent = sb_.Path("claude/projects/-ws/cs-1/subagents/agent-a1.jsonl");
  sb_.WriteFile(agent, kAssistantText + "\n" + kAssistantTool + "\n");
  int64_t before = now();

  run("subagent-start", event({{"agent_id", "a1"}, {"agent_type", "Explore"}}));
  json start = envelope("subagent_start");
  start["agentId"] = "a1";
  start["agentType"] = "Explore";
  start["transcriptPath"] = transcript_;
  start["transcriptLines"] = json::array({json::parse(kUserLine)});
  EXPECT_EQ(onePost(before), start);

  run("subagent-stop", event({{"agent_id", "a1"}, {"agent_type", "Explore"}, {"agent_transcript_path", agent}}));
  json stop = envelope("subagent_stop");
  stop["agentId"] = "a1";
  stop["agentType"] = "Explore";
  stop["transcriptPath"] = transcript_;
  stop["agentTranscriptPath"] = agent;
  stop["agentTranscriptLines"] = json::array({json::parse(kAssistantText), json::parse(kAssistantTool)});
  stop["toolUseIds"] = json::array({"toolu_1"});
  EXPECT_EQ(onePost(before), stop);

  // An agent transcript that cannot be opened adds neither key.
  run("subagent-stop", event({{"agent_id", "a2"}, {"agent_type", "Plan"},
                              {"agent_transcript_path", sb_.Path("missing.jsonl")}}));
  json missing = onePost(before);
  EXPECT_EQ(missing["agentId"], "a2");
  EXPECT_FALSE(missing.contains("agentTranscriptLines"));
  EXPECT_FALSE(missing.contains("toolUseIds"));
}

TEST_F(HookCommand, StopReportsTheFinalAnswer) {
  int64_t before = now();
  // Nothing new and no final message: nothing posted, nothing printed.
  auto quiet = run("stop", event({{"stop_hook_active", false}}));
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(posts().empty());

  append(transcript_, kAssistantText + "\n");
  run("stop", event());
  json fromTranscript = envelope("assistant_response");
  fromTranscript["text"] = "On it.";
  fromTranscript["usage"] = kUsage;
  fromTranscript["transcriptLines"] = json::array({json::parse(kAssistantText)});
  EXPECT_EQ(onePost(before), fromTranscript);

  // The transcript may lag behind; the event's own final message is the answer.
  run("stop", event({{"last_assistant_message", "Done: tests pass."}}));
  json fromEvent = envelope("assistant_response");
  fromEvent["text"] = "Done: tests pass.";
  EXPECT_EQ(onePost(before), fromEvent);
}

class StopInRepository : public HookCommand {
 protected:
  void SetUp() override {
    HookCommand::SetUp();
    git({"init", "-q"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "t"});
    sb_.WriteFile(workspace_ + "/notes.txt", "one\n");
    git({"add", "notes.txt"});
    git({"commit", "-q", "-m", "first"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", workspace_});
    auto out = proc::Run({.argv = args});
    ASSERT_TRUE(out && out->Ok()) << (out ? out->err : out.error().message);
  }
  json stopEvent() const { return event({{"cwd", workspace_}}); }
};

TEST_F(StopInRepository, AutoGitBlocksWhileChangesAreUncommitted) {
  sb_.WriteFile(workspace_ + "/notes.txt", "two\n");
  const std::string files = "M notes.txt";
  struct Case {
    std::vector<std::string> env;
    std::string hint;
  };
  for (const auto& c : std::vector<Case>{
           {{"DEDEZUDU_AUTO_GIT=1"}, "Use semantic commits: feat(scope): description"},
           {{"DEDEZUDU_AUTO_GIT=1", "DEDEZUDU_COMMIT_MESSAGE_HINT="}, "Use semantic commits: feat(scope): description"},
           {{"DEDEZUDU_AUTO_GIT=1", "DEDEZUDU_COMMIT_MESSAGE_HINT=Write in Dutch"}, "Write in Dutch"}}) {
    auto out = run("stop", stopEvent(), c.env);
    EXPECT_EQ(out.exit_code, 1);
    json want = {{"decision", "block"},
                 {"reason", "You have uncommitted changes \u2014 commit them before finishing the session.\n\n"
                            "Commit message guidance: " + c.hint + "\n\nUncommitted files:\n" + files}};
    EXPECT_EQ(out.out, want.dump()) << "one object, no newline";
  }
  // Any other value leaves the feature off.
  for (const std::string v : {"true", "1 ", ""}) {
    auto out = run("stop", stopEvent(), {"DEDEZUDU_AUTO_GIT=" + v});
    EXPECT_EQ(out.exit_code, 0) << v;
    EXPECT_EQ(out.out, "") << v;
  }
}

TEST_F(StopInRepository, AutoGitLetsACleanTreeOrANonRepositoryFinish) {
  auto clean = run("stop", stopEvent(), {"DEDEZUDU_AUTO_GIT=1"});
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_EQ(clean.out, "");

  fs::remove_all(workspace_ + "/.git");
  sb_.WriteFile(workspace_ + "/other.txt", "x");
  auto noRepo = run("stop", stopEvent(), {"DEDEZUDU_AUTO_GIT=1"});
  EXPECT_EQ(noRepo.exit_code, 0);
  EXPECT_EQ(noRepo.out, "");
}

// A running orchestrator's control socket, served by the real control server.
class JobMode : public HookCommand {
 protected:
  void SetUp() override {
    HookCommand::SetUp();
    SetPhase(types::Phase::kLive);
    auto listener = control::StartControlServer(status_, [this](types::OrchestratorMsg msg) {
      // The stop is accepted and under way, as the state machine answers.
      if (auto* stop = std::get_if<types::ControlStopMsg>(&msg)) {
        SetPhase(types::Phase::kStopping);
        types::Accept(stop->Answer);
      }
      std::lock_guard<std::mutex> lk(mu_);
      received_.push_back(std::move(msg));
    });
    ASSERT_TRUE(listener) << listener.error().message;
    listener_ = std::move(*listener);
  }
  void TearDown() override { control::CleanupControlSocket(std::move(listener_)); }

  void SetPhase(types::Phase p) {
    types::StatusView v;
    v.Phase = p;
    v.StreamID = kStream;
    status_.Publish(v);
  }
  std::vector<types::ControlStopMsg> stops() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<types::ControlStopMsg> out;
    for (const auto& m : received_) {
      if (auto* s = std::get_if<types::ControlStopMsg>(&m)) out.push_back(*s);
    }
    return out;
  }

  types::SharedStatus status_;
  control::ListenerPtr listener_;
  std::mutex mu_;  // guards received_
  std::vector<types::OrchestratorMsg> received_;
};

TEST_F(JobMode, BlocksTwiceThenEndsTheBroadcastAsIncomplete) {
  const std::string block = json{{"decision", "block"}, {"reason", std::string(kJobModeReason)}}.dump();
  for (int i = 1; i <= 2; ++i) {
    auto out = run("stop", event(), {"DEDEZUDU_JOB_MODE=1"});
    EXPECT_EQ(out.exit_code, 2) << "stop " << i;
    EXPECT_EQ(out.out, block);
    EXPECT_EQ(testsupport::ReadFile(*session::TranscriptCursorDir(kStream) + "/stop_blocks"), std::to_string(i));
  }
  EXPECT_TRUE(stops().empty());

  auto third = run("stop", event(), {"DEDEZUDU_JOB_MODE=1"});
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_EQ(third.out, "");
  ASSERT_TRUE(testsupport::WaitFor([&] { return !stops().empty(); }));
  auto stop = stops().front();
  EXPECT_EQ(stop.Conclusion, "incomplete");
  EXPECT_EQ(stop.Message, "Session ended without explicit stop_broadcast call");
  EXPECT_EQ(readStopBlockCount(kStream), 2) << "the counter is not reset";
}

TEST_F(JobMode, LetsTheAgentFinishWhenNotLiveOrNoOrchestrator) {
  SetPhase(types::Phase::kMenu);
  auto notLive = run("stop", event(), {"DEDEZUDU_JOB_MODE=1"});
  EXPECT_EQ(notLive.exit_code, 0);
  EXPECT_EQ(notLive.out, "");

  control::CleanupControlSocket(std::move(listener_));
  auto gone = run("stop", event(), {"DEDEZUDU_JOB_MODE=1"});
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(readStopBlockCount(kStream), 0);
  EXPECT_TRUE(stops().empty());
}

// An agent that called stop_broadcast may finish: from the moment the stop
// is accepted the status says "stopping", and the hook neither blocks nor
// posts a second stop.
TEST_F(JobMode, AStopUnderWayLetsTheAgentFinish) {
  auto reply = control::ControlHTTPRequestWithBody(control::ControlSocketPath(), "POST", "/stop-broadcast",
                                                   R"({"message":"done","conclusion":"success"})");
  ASSERT_TRUE(reply) << reply.error().message;
  auto status = control::ControlHTTPRequest(control::ControlSocketPath(), "GET", "/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("phase":"stopping")"), std::string::npos) << *status;
  auto out = run("stop", event(), {"DEDEZUDU_JOB_MODE=1"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(readStopBlockCount(kStream), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stops().size(), 1u) << "only the agent's own stop";
}

TEST_F(JobMode, UncommittedChangesAreCheckedFirst) {
  proc::Run({.argv = {"git", "-C", workspace_, "init", "-q"}});
  sb_.WriteFile(workspace_ + "/new.txt", "x");
  auto out = run("stop", event({{"cwd", workspace_}}), {"DEDEZUDU_JOB_MODE=1", "DEDEZUDU_AUTO_GIT=1"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.out.find("?? new.txt"), std::string::npos) << out.out;
  EXPECT_EQ(readStopBlockCount(kStream), 0);
}

}  // namespace
}  // namespace orvane::hooks
