// The tools that act on the orchestrator, against a real control server in
// the test process: what reaches the server, and what the agent is told.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/control/control_fixture.h"
#include "mcp_child.h"
#include "proc/proc.h"

namespace orvane::mcp::testing {
namespace {

using control::testing::ControlServerTest;

// One test compares this as parsed JSON, but the others compare it as text, so the order of keys
// and the spacing count as well.
constexpr char kStopReply[] =
    "{\"ok\":true,\"message\":\"Session will end in 10 seconds. Final metadata and transcript "
    "will be flushed before disconnecting.\"}";

// Runs git in dir without changing the test's own directory. The identity is given on the command
// line because a commit fails where none is configured. Callers paste the output straight into
// expected log entries, so it has to come without a trailing newline. On failure the test is
// marked failed and an empty string is returned.
std::string git(const std::string& dir, std::vector<std::string> args) {
  proc::Options o;
  o.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto out = proc::Capture(o);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out.value_or("");
}

class MCPTools : public ControlServerTest {
 protected:
  void SetUp() override {
    ControlServerTest::SetUp();
    // These values come back in the get_broadcast_status case. TmuxSession and ClaudeSessionID are
    // set as well but do not appear in the expected answer, so the test also shows that the reply
    // leaves them out.
    types::StatusView v;
    v.StreamID = "s1";
    v.URL = "https://example.test/lives/s1";
    v.PinCode = "1234";
    v.Viewers = 3;
    v.Uptime = "1m";
    v.Phase = types::Phase::kLive;
    v.TmuxSession = "orvane-s1";
    v.ClaudeSessionID = "cid";
    status_.Publish(v);
    // Replaces the telemetry setup with one that only notes its arguments, for example
    // "otel(c:1|tls|svc)" when insecure is false. The empty shutdown function it returns still
    // counts as success.
    configureOTEL = [this](control::OtelShutdownFunc, const std::string& endpoint, bool insecure,
                           const std::string& name) -> errors::Result<control::OtelShutdownFunc> {
      recorder_.Add("otel(" + endpoint + "|" + (insecure ? "insecure" : "tls") + "|" + name + ")");
      return control::OtelShutdownFunc{};
    };
  }

  // A git work tree on branch main with one commit; returns its path.
  std::string Repo(const std::string& name = "repo") {
    std::string dir = sandbox_.Path(name);
    std::filesystem::create_directories(dir);
    // The branch is named explicitly, because the default name depends on the git configuration of
    // the machine and the expected log entries contain "main".
    git(dir, {"init", "-q", "-b", "main"});
    // HEAD names no commit until there is one, so without this empty commit "rev-parse HEAD" would
    // fail.
    git(dir, {"commit", "-q", "--allow-empty", "-m", "init"});
    return dir;
  }

  // The recorder's entries once it holds n of them; for n == 0, what arrives
  // within a short while (which should be nothing).
  std::vector<std::string> Logged(size_t n) {
    // Waiting for a first entry that should not come gives a late one 300 ms to show itself;
    // reading the log at once could miss it. The results of both waits are ignored, since the
    // caller's comparison of the log shows any shortfall.
    if (n == 0) recorder_.WaitFor(1, std::chrono::milliseconds(300));
    else recorder_.WaitFor(n);
    return recorder_.Log();
  }
};

TEST_F(MCPTools, ReachTheControlServer) {
  std::string repo = Repo();
  std::string head = git(repo, {"rev-parse", "HEAD"});
  // Some rows pin how arguments are read. The string "true" for clearContext is not the boolean,
  // so the restart resumes; insecure counts as true when it is not given; a stop without arguments
  // sends an empty message and conclusion.
  struct Case {
    const char* tool;
    json args;
    std::string text;  // the whole text, or the JSON it must equal when it starts with "{"
    std::vector<std::string> log;
  } cases[] = {
      {"get_broadcast_status", json::object(),
       R"({"failed":[],"metadataDropped":0,"pendingImages":0,"phase":"live","pinCode":"1234","reconnecting":[],"redact":true,"redactions":0,"streamId":"s1","uptime":"1m","url":"https://example.test/lives/s1","viewers":3})",
       {}},
      {"restart_claude", json::object(), R"({"ok":true,"message":"restart signal sent"})",
       {"restart(resume)"}},
      {"restart_claude", {{"clearContext", true}}, R"({"ok":true,"message":"restart signal sent"})",
       {"restart(fresh)"}},
      {"restart_claude", {{"clearContext", "true"}}, R"({"ok":true,"message":"restart signal sent"})",
       {"restart(resume)"}},
      {"stop_broadcast", {{"message", "did it"}, {"conclusion", "failure"}}, kStopReply,
       {"stop(did it|failure|" + head + "|main)"}},
      {"stop_broadcast", json::object(), kStopReply, {"stop(||" + head + "|main)"}},
      // The query is escaped on the way; the control server then refuses a
      // host that is not host[:port].
      {"change_broadcast_url", {{"server_host", "a&b c=d:1"}}, R"({"error":"invalid host"})", {}},
      {"change_broadcast_url", {{"server_host", "example.org:8443"}},
       R"({"ok":true,"serverHost":"example.org:8443","url":"https://example.org/lives/s1"})",
       {"server(example.org:8443)"}},
      {"change_broadcast_url", {{"server_host", "localhost:3000"}},
       R"({"ok":true,"serverHost":"localhost:3000","url":"http://localhost:3000/lives/s1"})",
       {"server(localhost:3000)"}},
      {"configure_otel", {{"endpoint", "collector:4318"}},
       R"(OpenTelemetry configured: {"endpoint":"collector:4318","insecure":true,"ok":true,"service_name":""})",
       {"otel(collector:4318|insecure|)"}},
      {"configure_otel", {{"endpoint", "c:1"}, {"insecure", false}, {"service_name", "svc"}},
       R"(OpenTelemetry configured: {"endpoint":"c:1","insecure":false,"ok":true,"service_name":"svc"})",
       {"otel(c:1|tls|svc)"}},
  };
  // The child runs inside the repository, which is where stop_broadcast gets the commit and branch
  // that it adds to its request.
  MCPChild server({}, repo);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    // One child and one recorder serve all the cases, so the log is emptied first and then holds
    // just what this call caused.
    recorder_.Clear();
    auto r = server.CallTool(c.tool, c.args);
    // This covers the "invalid host" row too: an error that the control server answers with is
    // passed on as an ordinary result and not as a tool error.
    EXPECT_FALSE(r.isError) << r.text;
    // JSON answers are compared by value, so key order and spacing do not matter. An answer that
    // does not parse becomes null, which equals none of the expected objects.
    if (c.text.front() == '{')
      EXPECT_EQ(jsonutil::Parse(r.text).value_or(json()), json::parse(c.text)) << r.text;
    else
      EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(Logged(c.log.size()), c.log);
  }
}

TEST_F(MCPTools, MissingArgumentsSendNothing) {
  // A value of the wrong type, such as the number 7, is treated as missing, and arguments that are
  // not an object at all are treated as if they were empty.
  struct Case {
    const char* tool;
    json args;
    const char* text;
  } cases[] = {
      {"change_broadcast_url", json::object(), "server_host is required"},
      {"change_broadcast_url", {{"server_host", 7}}, "server_host is required"},
      {"configure_otel", {{"insecure", false}}, "endpoint is required (e.g. \"localhost:21208\")"},
      {"configure_otel", json("not an object"), "endpoint is required (e.g. \"localhost:21208\")"},
  };
  MCPChild server;
  for (const auto& c : cases) {
    auto r = server.CallTool(c.tool, c.args);
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args.dump();
    EXPECT_TRUE(r.isError) << c.tool;
  }
  // One check after the loop covers all the calls, since the recorder was not cleared between
  // them.
  EXPECT_EQ(Logged(0), std::vector<std::string>{});
}

TEST_F(MCPTools, WithoutAnOrchestratorEveryControlToolSaysSo) {
  CleanupControlSocket(std::move(listener_));
  struct Case {
    const char* tool;
    json args;
    const char* prefix;
  } cases[] = {
      {"get_broadcast_status", json::object(), "Failed to get status: control server unavailable: "},
      {"restart_claude", json::object(), "Failed to restart Claude: control server unavailable: "},
      {"stop_broadcast", {{"message", "m"}}, "Failed to stop broadcast: control server unavailable: "},
      {"change_broadcast_url", {{"server_host", "h"}}, "Failed to change server: control server unavailable: "},
      {"configure_otel", {{"endpoint", "e:1"}}, "Failed to configure OTEL: control server unavailable: "},
  };
  MCPChild server;
  for (const auto& c : cases) {
    auto r = server.CallTool(c.tool, c.args);
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The rest
    // of the text is the system's own cause and is only required to be there.
    EXPECT_EQ(r.text.rfind(c.prefix, 0), 0u) << r.text;
    EXPECT_GT(r.text.size(), std::strlen(c.prefix)) << "the cause follows: " << r.text;
    EXPECT_TRUE(r.isError) << c.tool;
  }
}

TEST_F(MCPTools, StopWithAutomaticGitRefusesUncommittedWork) {
  std::string repo = Repo();
  sandbox_.WriteFile("repo/new.txt", "x");
  sandbox_.WriteFile("repo/sub/more.txt", "y");
  // Git's short status lists a wholly untracked directory as one entry, so sub/more.txt appears as
  // "sub/".
  const std::string files = "?? new.txt\n?? sub/";
  // An unset hint and an empty one both give the default guidance. Only the value "1" turns the
  // check on: with "true" the stop goes through although the files are still uncommitted.
  struct Case {
    Env env;
    std::string text;  // empty: the stop goes through
  } cases[] = {
      {{{"DEDEZUDU_AUTO_GIT", "1"}, {"DEDEZUDU_COMMIT_MESSAGE_HINT", std::nullopt}},
       "Cannot end session: uncommitted changes detected.\n\nCommit your work first.\n"
       "Commit message guidance: Use semantic commits: feat(scope): description\n\n"
       "Uncommitted files:\n" + files},
      {{{"DEDEZUDU_AUTO_GIT", "1"}, {"DEDEZUDU_COMMIT_MESSAGE_HINT", ""}},
       "Cannot end session: uncommitted changes detected.\n\nCommit your work first.\n"
       "Commit message guidance: Use semantic commits: feat(scope): description\n\n"
       "Uncommitted files:\n" + files},
      {{{"DEDEZUDU_AUTO_GIT", "1"}, {"DEDEZUDU_COMMIT_MESSAGE_HINT", "fix(x): say why"}},
       "Cannot end session: uncommitted changes detected.\n\nCommit your work first.\n"
       "Commit message guidance: fix(x): say why\n\nUncommitted files:\n" + files},
      {{{"DEDEZUDU_AUTO_GIT", "true"}}, ""},
      {{{"DEDEZUDU_AUTO_GIT", std::nullopt}}, ""},
  };
  for (const auto& c : cases) {
    recorder_.Clear();
    // Each case needs a child of its own, because the settings under test are passed in its
    // environment when it starts.
    MCPChild server(c.env, repo);
    auto r = server.CallTool("stop_broadcast", {{"message", "m"}, {"conclusion", "success"}});
    if (c.text.empty()) {
      EXPECT_EQ(r.text, kStopReply);
      EXPECT_FALSE(r.isError);
      EXPECT_EQ(Logged(1).size(), 1u);
    } else {
      EXPECT_EQ(r.text, c.text);
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(Logged(0), std::vector<std::string>{});
    }
  }

  // Once committed, the same stop goes through with the new commit.
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "work"});
  // The slash in the branch name has to arrive unchanged in the stop request. Switching branches
  // leaves HEAD on the commit just made, so head below is the new one.
  git(repo, {"checkout", "-q", "-b", "feature/x"});
  std::string head = git(repo, {"rev-parse", "HEAD"});
  recorder_.Clear();
  MCPChild server({{"DEDEZUDU_AUTO_GIT", "1"}}, repo);
  auto r = server.CallTool("stop_broadcast", {{"message", "m"}, {"conclusion", "success"}});
  EXPECT_EQ(r.text, kStopReply);
  EXPECT_EQ(Logged(1), std::vector<std::string>{"stop(m|success|" + head + "|feature/x)"});
}

TEST_F(MCPTools, StopOutsideAWorkTreeSendsEmptyGitFields) {
  std::string dir = sandbox_.Path("plain");
  std::filesystem::create_directories(dir);
  // The ceiling keeps git from looking for a repository in the sandbox root or above it.
  // Otherwise, on a machine whose temporary directory lies within a work tree, that repository's
  // commit and branch would be sent. Automatic git is on, yet with no work tree there is nothing
  // to refuse.
  MCPChild server({{"DEDEZUDU_AUTO_GIT", "1"}, {"GIT_CEILING_DIRECTORIES", sandbox_.Root()}}, dir);
  auto r = server.CallTool("stop_broadcast", {{"conclusion", "cancelled"}});
  EXPECT_EQ(r.text, kStopReply);
  // The last two fields are the commit and the branch, both empty here, and the first is the
  // message that was not given.
  EXPECT_EQ(Logged(1), std::vector<std::string>{"stop(|cancelled||)"});
}

}  // namespace
}  // namespace orvane::mcp::testing
