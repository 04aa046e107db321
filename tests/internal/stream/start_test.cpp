// The stream start against a private tmux server (seen through a logging
// tmux wrapper), a fake broadcast server and a stand-in for the pane spawn;
// the info and help windows run a script that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "config/config.h"
#include "internal/auth/auth.h"
#include "internal/session/session.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/stream/screens.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

using Args = std::vector<std::string>;

// A variable as a pane's processes are given it: the owner's configuration
// with the server's settings the pane was made with laid over it; "<unset>"
// when absent.
std::string GivenIn(const std::vector<std::pair<std::string, std::string>>& env, const char* name) {
  const config::Config c = config::WithVariables(*config::Current(), env);
  // The scan for the name comes first because Lookup answers an empty text for a name that is
  // absent, which would look the same as one set to nothing. The "=" in the prefix keeps a longer
  // name that merely begins with this one from matching.
  for (const std::string& e : c.environ)
    if (e.starts_with(std::string(name) + "=")) return c.Lookup(name);
  return "<unset>";
}

const char kAuthRequiredFalse[] = R"({"authRequired":false})";
const char kAuthRequiredTrue[] = R"({"authRequired":true})";

// Splits at sep, which ends a piece rather than standing between two: "a||b|" split at '|' gives
// "a", "" and "b", with no empty piece after the last separator. Empty pieces inside are kept, so
// an empty argument in the tmux log still counts as an argument. Empty text gives no pieces.
std::vector<std::string> Lines(const std::string& text, char sep = '\n') {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs StartStream against real tmux with three things replaced: the tmux found on PATH is a
// wrapper that logs and then runs the real one, the program for the screens is a recording script,
// and the pane spawn is fakeSpawn. A test normally calls Serve first, then Start, then reads back
// the log, the session, the request and the recorded spawn. The fixture's own tmux_ calls go
// through the wrapper too, so they also land in the log.
class StartStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are cleared because their presence changes what the start passes on. If NO_COLOR came
    // in from the shell that runs the tests, for instance, it would move from the variables taken
    // out of the session to those put in, and the exact call list would no longer match.
    for (const char* name :
         {"TERM_PROGRAM", "ORVANE_EXTRA_PLUGINS", "ORVANE_APPEND_SYSTEM_PROMPT", "ORVANE_INITIAL_PROMPT_FILE",
          "ORVANE_KEYBOARD_PIN", "DEDEZUDU_JOB_ID", "DEDEZUDU_TOKEN", "DEDEZUDU_BASE_URL", "DEDEZUDU_OWNER",
          "DEDEZUDU_PROJECT_NAME", "DEDEZUDU_JOB_MODE", "DEDEZUDU_PROJECT", "STAGE_GIT_URL", "STAGE_GIT_TOKEN",
          "STAGE_DIR", "TOLVERN_SERVER", "API_URL", "DEDEZUDU_AUTO_GIT", "DEDEZUDU_COMMIT_MESSAGE_HINT",
          "ORVANE_REDACT", "ORVANE_REDACT_EXTRA", "ORVANE_DEBUG", "OTEL_EXPORTER_OTLP_ENDPOINT",
          "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TIMEOUT",
          "OTEL_EXPORTER_OTLP_INSECURE", "OTEL_SERVICE_NAME", "NO_COLOR", "COLORTERM"})
      testsupport::SetEnv(name, std::nullopt);
    // Looked up before PATH is changed below. Afterwards the name would lead to the wrapper, which
    // would then run itself without end.
    auto realTmux = proc::LookPath("tmux");
    ASSERT_TRUE(realTmux);
    tmuxLog_ = sb_.Path("tmux.log");
    // Every tmux call, one line each, arguments ended by \x1f.
    writeScript("bin/tmux", "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '" + tmuxLog_ +
                                "'\nexec '" + *realTmux + "' \"$@\"\n");
    screensLog_ = sb_.Path("screens.log");
    // The blank in the file name makes a missing quote show up as a wrong command. The script
    // records its arguments on one line, each ended by '|', and then sleeps, since tmux closes a
    // window once its command ends and the window lists would come up short.
    exe_ = writeScript("bin/fake orvane", "printf '%s|' \"$@\" >> '" + screensLog_ + "'\necho >> '" +
                                              screensLog_ + "'\nexec sleep 600\n");
    // Kept as a copy, because the text getenv points to may change or vanish when the variable is
    // set again.
    savedPath_ = std::getenv("PATH");
    testsupport::SetEnv("PATH", (sb_.Path("bin") + ":" + savedPath_).c_str());
    options_.exePath = exe_;
    // The call goes through this fixture, so a test can set spawnError_ after the set-up and still
    // change what the spawn does.
    options_.spawnPane = [this](const PaneRequest& r) { return fakeSpawn(r); };
    // Long enough for the fake server under a loaded machine; the test of a
    // server that never answers sets its own.
    options_.eventTimeout = std::chrono::milliseconds(10000);
  }
  // Without this the next test's lookup of the real tmux could find this sandbox's wrapper.
  void TearDown() override { testsupport::SetEnv("PATH", savedPath_.c_str()); }

  // Writing to a path that is already in use replaces the script, which is how a test swaps the
  // tmux wrapper for one that fails. Returns the full path for use as a program.
  std::string writeScript(const std::string& rel, const std::string& body) {
    std::string path = sb_.WriteFile(rel, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }

  // Starts the fake server with canned answers for auth-config and the
  // session event; the server host points at it.
  void Serve(const std::string& authConfig, const std::string& sessionEvent, bool hang = false, int status = 200) {
    Args args{"--reply", "/api/lives/auth-config", authConfig, "--reply", "/api/lives/session-event", sessionEvent,
              "--status", "/api/lives/session-event", std::to_string(status)};
    // Hanging concerns the session event alone; auth-config is still answered, so the start gets
    // past the login question before it has to wait.
    if (hang) args.insert(args.end(), {"--hang", "/api/lives/session-event"});
    // A second Serve in the same test drops the earlier server, so each case of a loop reads
    // requests from its own.
    server_ = std::make_unique<testsupport::Peer>("fake-broadcast.js", args);
    // The port comes from the server itself, so the host can be put in the environment only after
    // Ready() returns.
    host_ = "127.0.0.1:" + server_->Ready();
    testsupport::SetEnv("DEDEZUDU_SERVER", host_.c_str());
  }

  // Stands in for the pane spawn: it starts no ttyd and no agent, but opens a real tmux window, so
  // the window lists and the call log look as after a real spawn. The call and its settings are
  // recorded before the error check, so a failed spawn can be examined too. The fixed numbers come
  // back out of the start: 424242 as the stream's PID and 7681 as the main pane's port.
  errors::Result<types::PaneInfo> fakeSpawn(const PaneRequest& r) {
    const std::string& session = r.sessionName;
    const std::string& paneId = r.paneId;
    spawnCalls_.push_back({session, r.streamID, paneId, r.name, r.claudeResumeID});
    spawnEnv_ = r.env;
    if (spawnError_) return tl::unexpected(*spawnError_);
    tmux_.Run({"new-window", "-t", session, "-n", paneId, "sleep 600"});
    types::PaneInfo p;
    p.PaneId = paneId;
    p.Name = r.name;
    p.TtydPort = 7681;
    p.TtydPID = 424242;
    p.ClaudeSessionID = "11111111-2222-4333-8444-555555555555";
    return p;
  }

  // The tmux calls made since mark (a size of the log).
  std::vector<Args> TmuxCallsSince(size_t mark) {
    std::vector<Args> calls;
    // mark is a byte offset taken between calls, so the cut falls at the start of a line. The
    // wrapper ends its arguments with \x1f, which Lines treats as an ending, so no empty argument
    // is added. An argument holding a newline would be read as two calls.
    for (const auto& line : Lines(testsupport::ReadFile(tmuxLog_).substr(mark))) {
      calls.push_back(Lines(line, '\x1f'));
    }
    return calls;
  }
  // Take the mark after the test's own tmux set-up and read the calls before its own checks, or
  // those calls are counted as the start's.
  size_t TmuxMark() { return testsupport::ReadFile(tmuxLog_).size(); }

  types::StreamStartedMsg MustStart(StartResult r) {
    // A failed start is reported here and an empty message returned, so the test goes on to its
    // other checks instead of ending in the exception std::get throws for the wrong alternative.
    if (auto* err = std::get_if<types::StreamErrorMsg>(&r)) {
      ADD_FAILURE() << "start failed: " << (err->Err ? err->Err->message : "?");
      return {};
    }
    return std::get<types::StreamStartedMsg>(std::move(r));
  }
  // A start with the configured server.
  StartResult Start(bool share, const std::string& resume, const std::string& claudeResume = "") {
    // A given id such as "abc" lets tests write out names like orvane-abc; an empty one asks for a
    // new stream with an id of its own.
    StartRequest r;
    r.shareProjectInfo = share;
    r.resumeStreamID = resume;
    r.claudeResumeID = claudeResume;
    return StartStream(r, options_);
  }
  std::string MustFail(StartResult r) {
    if (auto* err = std::get_if<types::StreamErrorMsg>(&r)) return err->Err ? err->Err->message : "<no error>";
    ADD_FAILURE() << "start succeeded";
    return "";
  }
  std::string Given(const char* name) { return GivenIn(spawnEnv_, name); }
  std::string SessionEnv(const std::string& name) {
    // There are three outcomes: "NAME=value" for a variable the session holds, "-NAME" for one it
    // marks as removed, and "<unset>" when tmux prints nothing because the session has no entry of
    // that name. The last character cut off is tmux's newline.
    std::string out = tmux_.Run({"show-environment", "-t", "orvane-abc", name}, false);
    return out.empty() ? "<unset>" : out.substr(0, out.size() - 1);
  }
  std::string NextStartBody() {
    // Takes one reported request off the server, so a second call reads the next one. A line that
    // is no JSON gives an empty body, which then fails the caller's comparison.
    auto rec = jsonutil::Parse(server_->ReadLine());
    if (!rec) return "";
    EXPECT_EQ(jsonutil::String(*rec, "path"), "/api/lives/session-event");
    return jsonutil::String(*rec, "body");
  }

  // sb_ has to be declared before tmux_, which is built from it: members are made in this order
  // and destroyed in reverse, so the tmux server's owner goes before the directory it uses.
  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
  std::string tmuxLog_, screensLog_, exe_, savedPath_, host_;
  std::unique_ptr<testsupport::Peer> server_;
  StartOptions options_;
  std::vector<Args> spawnCalls_;
  std::vector<std::pair<std::string, std::string>> spawnEnv_;  // the main pane's server settings
  std::optional<errors::Error> spawnError_;
};

TEST_F(StartStreamTest, BuildsTheSessionInOrderAndReportsTheStream) {
  Serve(kAuthRequiredFalse, R"({"ok":true,"pin":"1234","env":{}})");
  testsupport::SetEnv("TERM_PROGRAM", "vscode");
  testsupport::SetEnv("DEDEZUDU_JOB_ID", "job-1");
  testsupport::SetEnv("DEDEZUDU_JOB_MODE", "");  // empty counts as unset
  testsupport::SetEnv("STAGE_GIT_URL", "https://git.example/r.git");
  testsupport::SetEnv("STAGE_DIR", "/stage");
  // Left from an earlier run of the same stream, and another stream's session
  // whose name begins with this one's.
  for (const char* s : {"orvane-abc", "orvane-abc-ttyd-pane2", "orvane-abcd"})
    tmux_.Run({"new-session", "-d", "-s", s, "sleep 600"});
  // A mark on the old session. If it can still be read after the start, the session was reused
  // instead of being killed and made again.
  tmux_.Run({"set-option", "-t", "orvane-abc", "@old", "yes"});
  size_t mark = TmuxMark();

  auto started = MustStart(Start(true, "abc"));

  EXPECT_EQ(started.StreamID, "abc");
  EXPECT_EQ(started.URL, "http://" + host_ + "/lives/abc");
  EXPECT_EQ(started.PID, 424242);
  EXPECT_EQ(started.MainPane.TtydPort, 7681);
  EXPECT_EQ(started.ClaudeSessionID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(started.PinCode, "1234");
  EXPECT_EQ(started.MainPane.PaneId, "main");
  // The main pane counts as the first, so the next one is pane2.
  EXPECT_EQ(started.NextPane, 2);
  ASSERT_EQ(spawnCalls_.size(), 1u);
  EXPECT_EQ(spawnCalls_[0], (Args{"orvane-abc", "abc", "main", "Main", ""}));
  EXPECT_EQ(NextStartBody(), R"({"event":"start","streamId":"abc"})");

  std::string cwd = std::filesystem::current_path().string();
  // Read here, ahead of the show-options and list-windows calls further down, which are logged as
  // well.
  auto calls = TmuxCallsSince(mark);
  const std::string q = util::ShellQuote(exe_);
  // The stream's variables, what orvane's own programs read as this process
  // has them, then the stream's settings; and the rest of what those
  // programs read taken out of the tmux server's own environment. The info
  // screen, which starts with the session, is given them in its command line;
  // the session gets them in one tmux call.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ORVANE_STREAM_ID", "abc"},         {"ORVANE_BIN", exe_},
      {"ORVANE_HOME", sb_.Home()},         {"CLAUDE_CONFIG_DIR", sb_.Home() + "/.claude"},
      {"DEDEZUDU_SERVER", host_},          {"TERM_PROGRAM", "vscode"},
      {"DEDEZUDU_JOB_ID", "job-1"},        {"STAGE_GIT_URL", "https://git.example/r.git"},
      {"STAGE_GIT_TOKEN", ""},             {"STAGE_DIR", "/stage"},
  };
  // The order matters, as both the unset text and the set-environment call are built from it and
  // compared exactly. DEDEZUDU_JOB_MODE is here because it was set to an empty text.
  // STAGE_GIT_TOKEN has no value either, yet belongs to the list above: the session holds it as
  // empty instead of having it removed.
  const std::vector<std::string> removed = {
      "TOLVERN_SERVER", "DEDEZUDU_PROJECT", "DEDEZUDU_AUTO_GIT", "DEDEZUDU_JOB_MODE", "DEDEZUDU_COMMIT_MESSAGE_HINT",
      "ORVANE_REDACT", "ORVANE_REDACT_EXTRA", "ORVANE_DEBUG", "OTEL_EXPORTER_OTLP_ENDPOINT",
      "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TIMEOUT",
      "OTEL_EXPORTER_OTLP_INSECURE", "OTEL_SERVICE_NAME", "NO_COLOR", "COLORTERM"};
  // The session is made with its environment; the info screen's command
  // line (which ps shows) holds no value of it, a token included.
  Args create = {"new-session", "-d", "-s", "orvane-abc", "-c", cwd};
  for (const auto& [name, value] : env) create.insert(create.end(), {"-e", name + "=" + value});
  std::string unsets;
  Args setEnv;
  for (const auto& name : removed) {
    unsets += "unset " + name + "; ";
    // A ";" as an argument of its own separates tmux commands, so the whole list goes in one call:
    // "set-environment -r -t =orvane-abc: TOLVERN_SERVER ; set-environment -r -t =orvane-abc:
    // DEDEZUDU_PROJECT ; ...". The help window is opened after this call and therefore needs no
    // unset in its command line.
    if (!setEnv.empty()) setEnv.push_back(";");
    setEnv.insert(setEnv.end(), {"set-environment", "-r", "-t", "=orvane-abc:", name});
  }
  create.insert(create.end(),
                {"-n", "info", "sh", "-c", unsets + "TERM_PROGRAM='vscode' " + q + " fkeybar --info --stream-id 'abc'"});
  // The "=" before a session name asks tmux for an exact match; without it a name may also match
  // by its beginning, and orvane-abcd could be hit once orvane-abc is gone. From the listed
  // sessions the start kills orvane-abc-ttyd-pane2 and orvane-abc but leaves orvane-abcd, which
  // shares the beginning and not the "-ttyd-" part.
  std::vector<Args> want = {
      {"list-sessions", "-F", "#{session_name}"},
      {"kill-session", "-t", "=orvane-abc-ttyd-pane2:"},
      {"kill-session", "-t", "=orvane-abc:"},
      create,
      setEnv,
      {"set-option", "-t", "=orvane-abc:", "window-size", "largest"},
      {"set-option", "-t", "=orvane-abc:", "status", "on"},
      {"set-option", "-t", "=orvane-abc:", "status-style", "bg=#FF6B00,fg=#000000,bold"},
      {"set-option", "-t", "=orvane-abc:", "status-left", " 🔴 TOLVERN LIVE "},
      {"set-option", "-t", "=orvane-abc:", "status-left-length", "50"},
      {"set-option", "-t", "=orvane-abc:", "status-right", " Ctrl-b d → end broadcast and quit "},
      {"set-option", "-t", "=orvane-abc:", "status-justify", "centre"},
      {"new-window", "-t", "=orvane-abc:", "-n", "help", "sh", "-c",
       "TERM_PROGRAM='vscode' " + q + " fkeybar --help-screen --stream-id 'abc'"},
      {"select-window", "-t", "=orvane-abc:=info"},
      // The keys are this process's (VS Code's after the prefix), in the
      // stream's session only.
      {"set-option", "-t", "=orvane-abc:", "key-table", "orvane-" + std::to_string(getpid())},
      {"set-option", "-t", "=orvane-abc:", "prefix", "None"},
      {"set-option", "-t", "=orvane-abc:", "prefix2", "None"},
      {"new-window", "-t", "orvane-abc", "-n", "main", "sleep 600"},  // the stand-in spawn
      {"select-window", "-t", "=orvane-abc:=info"},
  };
  // info is selected twice because new-window makes the window it opens the current one: once
  // after help, and again after the spawn has opened main.
  EXPECT_EQ(calls, want);

  // Read back from tmux: the session is new, with its windows, environment
  // and status bar; the other stream's session is untouched.
  EXPECT_EQ(tmux_.Run({"list-sessions", "-F", "#{session_name}"}), "orvane-abc\norvane-abcd\n");
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "orvane-abc", "@old"}, false), "");
  EXPECT_EQ(tmux_.Run({"list-windows", "-t", "orvane-abc", "-F", "#{window_name}"}), "info\nhelp\nmain\n");
  EXPECT_EQ(tmux_.Run({"display-message", "-p", "-t", "orvane-abc", "#{window_name}"}), "info\n");
  EXPECT_EQ(SessionEnv("ORVANE_STREAM_ID"), "ORVANE_STREAM_ID=abc");
  EXPECT_EQ(SessionEnv("STAGE_GIT_TOKEN"), "STAGE_GIT_TOKEN=");
  EXPECT_EQ(SessionEnv("DEDEZUDU_JOB_MODE"), "-DEDEZUDU_JOB_MODE");
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "orvane-abc", "status-left"}), " 🔴 TOLVERN LIVE \n");
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "orvane-abc", "status-style"}), "bg=#FF6B00,fg=#000000,bold\n");
  // The two screens run in separate windows and may write in either order, some time after the
  // start has returned, so the log is polled and its lines sorted before comparing.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto l = Lines(testsupport::ReadFile(screensLog_));
    std::sort(l.begin(), l.end());
    return l == std::vector<std::string>{"fkeybar|--help-screen|--stream-id|abc|", "fkeybar|--info|--stream-id|abc|"};
  })) << testsupport::ReadFile(screensLog_);

  // The session file names the stream, this process and the main pane's
  // conversation.
  auto sf = session::ReadSessionFile(*session::SessionFilePath("abc"));
  ASSERT_TRUE(sf) << sf.error().message;
  EXPECT_EQ(sf->ServerHost, host_);
  EXPECT_EQ(sf->Workspace, session::WorkspaceDir());
  EXPECT_EQ(sf->Owner, util::GetProjectOwner());
  EXPECT_EQ(sf->Project, util::GetProjectName());
  EXPECT_EQ(sf->PID, getpid());
  // The start took its own clock reading, so a few seconds' difference is allowed.
  EXPECT_NEAR(static_cast<double>(sf->StartedAt), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_EQ(sf->ClaudeSessionID, "11111111-2222-4333-8444-555555555555");
  ASSERT_EQ(sf->Panes.size(), 1u);
  EXPECT_EQ(sf->Panes[0].PaneId, "main");
  EXPECT_EQ(sf->Panes[0].ClaudeSessionID, "11111111-2222-4333-8444-555555555555");

  // The first metadata: the project info, then the capabilities.
  EXPECT_EQ(started.StreamInfo, jsonutil::Compact(jsonutil::json{{"owner", sf->Owner},
                                                  {"project", sf->Project},
                                                  {"startedAt", sf->StartedAt},
                                                  {"subtype", "stream_info"},
                                                  {"type", "metadata"},
                                                  {"workspace", sf->Workspace}}));
  // The join code "1234" does not turn the keyboard on. That takes an ORVANE_KEYBOARD_PIN, which
  // is neither in the environment here nor in the answer's empty env.
  EXPECT_EQ(started.Capabilities, R"({"keyboard":false,"subtype":"capabilities","type":"metadata"})");
  EXPECT_EQ(started.KeyboardPin, "");
}

TEST_F(StartStreamTest, ServerSettingsAreAppliedWithTheServerHostAndWithinTheRule) {
  Serve(kAuthRequiredFalse,
        R"({"ok":true,"pin":"1234","env":{"API_URL":"http://localhost:3000/api/v1?x=1#top",)"
        R"("ELSEWHERE":"https://example.com/cb?next=http://localhost:3000/",)"
        R"("ORVANE_KEYBOARD_PIN":"9999","PATH":"/evil","LD_PRELOAD":"/evil.so","BAD=NAME":"x"}})");
  const std::string path = std::getenv("PATH");
  auto started = MustStart(Start(false, "abc"));
  EXPECT_EQ(started.PinCode, "1234");

  // Scheme, path, query and fragment are kept, while localhost and its port 3000 give way to the
  // server's host and port. ELSEWHERE stays as sent, since its localhost stands in the query of a
  // URL that leads to another host.
  const std::string apiURL = "http://" + host_ + "/api/v1?x=1#top";
  EXPECT_EQ(Given("API_URL"), apiURL) << "the pane must inherit the server's settings";
  EXPECT_EQ(std::getenv("API_URL"), nullptr) << "the process environment is never changed while threads run";
  EXPECT_EQ(SessionEnv("API_URL"), "API_URL=" + apiURL);
  EXPECT_EQ(Given("ELSEWHERE"), "https://example.com/cb?next=http://localhost:3000/");
  // The answer carries two codes that must not be mixed up: "pin" is the join code 1234, and this
  // setting is the keyboard code 9999.
  EXPECT_EQ(Given("ORVANE_KEYBOARD_PIN"), "9999");
  EXPECT_EQ(started.KeyboardPin, "9999") << "the relays check keys against the server's code";
  EXPECT_EQ(config::Current()->keyboardPin, "") << "the process's configuration is never rewritten";
  EXPECT_EQ(SessionEnv("ORVANE_KEYBOARD_PIN"), "ORVANE_KEYBOARD_PIN=9999");
  // Refused: names that take over what runs, and names that are no names.
  EXPECT_EQ(Given("PATH"), path);
  EXPECT_EQ(Given("LD_PRELOAD"), "<unset>");
  // Looks at the session's own entries, so the PATH which the tmux server has in its global
  // environment does not show up here.
  EXPECT_EQ(SessionEnv("PATH"), "<unset>");
  EXPECT_EQ(SessionEnv("LD_PRELOAD"), "<unset>");
  // If "BAD=NAME" were taken as a name, the entry would read "BAD=NAME=x" and turn up as a
  // variable BAD with the value "NAME=x".
  EXPECT_EQ(Given("BAD"), "<unset>");

  // Without sharing the project there is no stream_info; the keyboard was
  // turned on by the server's answer.
  EXPECT_EQ(started.StreamInfo, "");
  EXPECT_EQ(started.Capabilities, R"({"keyboard":true,"subtype":"capabilities","type":"metadata"})");
}

// No case here fails the start, and the parts of an answer are judged separately. A pin sent as a
// number is lost while API_URL still becomes "a"; the number N costs the pin "77" while API_URL
// still becomes "b"; an env that is a list costs the pin and gives no settings. A missing env is
// no error, so "5678" is kept.
TEST_F(StartStreamTest, AnswersWithoutAUsablePin) {
  struct Case {
    const char* name;
    std::string answer;
    const char* wantPin;
    const char* wantEnv;  // API_URL afterwards
  } cases[] = {
      {"not json", "<html>busy</html>", "", "<unset>"},
      {"pin as a number", R"({"pin":1234,"env":{"API_URL":"a"}})", "", "a"},
      {"a setting that is no text", R"({"pin":"77","env":{"API_URL":"b","N":5}})", "", "b"},
      {"env not an object", R"({"pin":"77","env":["API_URL"]})", "", "<unset>"},
      {"no env", R"({"ok":true,"pin":"5678"})", "5678", "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SetEnv("API_URL", std::nullopt);
    Serve(kAuthRequiredFalse, c.answer);
    // Each round starts the same stream again, so it also replaces the session left by the round
    // before.
    auto started = MustStart(Start(true, "abc"));
    EXPECT_EQ(started.PinCode, c.wantPin);
    EXPECT_EQ(Given("API_URL"), c.wantEnv);
  }
}

// Any success status carries the PIN and the settings; other statuses none.
TEST_F(StartStreamTest, AnySuccessStatusIsDecoded) {
  // 299 and 300 are the two sides of the edge. The start succeeds for the refused statuses as
  // well, and merely goes without the pin and the settings.
  const std::pair<int, bool> cases[] = {{200, true}, {201, true}, {202, true}, {299, true},
                                        {300, false}, {404, false}, {500, false}};
  for (const auto& [status, decoded] : cases) {
    SCOPED_TRACE(status);
    testsupport::SetEnv("API_URL", std::nullopt);
    Serve(kAuthRequiredFalse, R"({"pin":"4321","env":{"API_URL":"x"}})", false, status);
    auto started = MustStart(Start(true, "abc"));
    EXPECT_EQ(started.PinCode, decoded ? "4321" : "");
    EXPECT_EQ(Given("API_URL"), decoded ? "x" : "<unset>");
  }
}

TEST_F(StartStreamTest, UnreachableServerStartsWithoutPin) {
  // Nothing listens on a port just found free, so both the question about the login and the start
  // event fail to connect. Neither failure stops the start.
  auto port = util::FindFreePort();
  ASSERT_TRUE(port);
  host_ = "127.0.0.1:" + std::to_string(*port);
  testsupport::SetEnv("DEDEZUDU_SERVER", host_.c_str());
  auto started = MustStart(Start(true, "abc"));
  EXPECT_EQ(started.PinCode, "");
  EXPECT_EQ(started.URL, "http://" + host_ + "/lives/abc");
}

TEST_F(StartStreamTest, ServerThatNeverAnswersDoesNotHoldTheStart) {
  Serve(kAuthRequiredFalse, R"({"pin":"1234"})", /*hang=*/true);
  // Replaces the 10 seconds of the set-up, which the start would otherwise wait out. The recorded
  // body below shows that the event did reach the server and that just the answer was missing.
  options_.eventTimeout = std::chrono::milliseconds(300);
  auto started = MustStart(Start(true, "abc"));
  EXPECT_EQ(started.PinCode, "");
  EXPECT_EQ(NextStartBody(), R"({"event":"start","streamId":"abc"})");
}

TEST_F(StartStreamTest, LoginRequiredWithoutLogin) {
  Serve(kAuthRequiredTrue, R"({"pin":"1234"})");
  // Shows where the login check stands in the order: after the session and its info and help
  // windows are made, but before the server is told of a start and before a pane is spawned.
  EXPECT_EQ(MustFail(Start(true, "abc")),
            "authentication required — run 'orvane login' first");
  // The session with its windows stays; the server heard nothing.
  EXPECT_EQ(tmux_.Run({"list-windows", "-t", "orvane-abc", "-F", "#{window_name}"}), "info\nhelp\n");
  EXPECT_EQ(server_->ReadLine(300), "");
  EXPECT_TRUE(spawnCalls_.empty());
}

TEST_F(StartStreamTest, LoggedInUserIsSentWithoutTheRefreshToken) {
  Serve(kAuthRequiredTrue, R"({"pin":"1234"})");
  auth::AuthData auth;
  auth.AccessToken = "access-1";
  auth.RefreshToken = "refresh-secret";
  // An hour ahead, so the saved token still counts as valid during the test.
  auth.ExpiresAt = std::time(nullptr) + 3600;
  auth.KeycloakURL = "https://id.example";
  auth.Realm = "live";
  auth.ClientID = "orvane-cli";
  auth.User = {"sub-1", "ada", "ada@example.com", "https://pic.example/ada"};
  ASSERT_TRUE(auth::SaveAuth(auth));

  auto started = MustStart(Start(true, "abc"));
  EXPECT_EQ(started.PinCode, "1234");
  std::string body = NextStartBody();
  // Compared as text, so the order of the keys is fixed as well: the outer ones are sorted, while
  // those of the user keep an order of their own, with client_id after realm. The expiry goes in
  // as a plain number.
  EXPECT_EQ(body,
            R"({"event":"start","streamId":"abc","user":{"access_token":"access-1","expires_at":)" +
                std::to_string(auth.ExpiresAt) +
                R"(,"keycloak_url":"https://id.example","realm":"live","client_id":"orvane-cli",)"
                R"("user":{"sub":"sub-1","preferred_username":"ada","email":"ada@example.com","picture":"https://pic.example/ada"}}})");
  EXPECT_EQ(body.find("refresh-secret"), std::string::npos);
}

TEST_F(StartStreamTest, FailedSpawnLeavesNoSessionFile) {
  Serve(kAuthRequiredFalse, R"({"pin":"1234"})");
  spawnError_ = errors::New("failed to create tmux window main: boom");
  EXPECT_EQ(MustFail(Start(true, "abc")),
            "failed to spawn main pane: failed to create tmux window main: boom");
  // The session file records the conversation id that the spawn returns, so after a failed spawn
  // there is no main pane for it to name.
  EXPECT_FALSE(util::FileExists(*session::SessionFilePath("abc")));
}

TEST_F(StartStreamTest, TmuxThatCannotCreateTheSession) {
  Serve(kAuthRequiredFalse, R"({"pin":"1234"})");
  // From here on all calls to tmux by name fail, the listing of old sessions included. That
  // listing's failure is passed over, and the error returned is the one from creating the session,
  // with what tmux wrote to stderr and without its newline.
  writeScript("bin/tmux", "echo 'no server here' >&2\nexit 1\n");
  std::string err = MustFail(Start(true, "abc"));
  EXPECT_EQ(err, "failed to create tmux session: no server here");
}

// A resumed stream goes on numbering its panes where its session file left
// off, past every pane it names, so no id comes back.
TEST_F(StartStreamTest, ResumeContinuesThePaneNumbers) {
  Serve(kAuthRequiredFalse, R"({"pin":"1234"})");
  types::SessionFile old;
  old.StreamID = "abc";
  old.PID = 999999;  // gone: the clean-up would remove the file
  old.Panes = {{"main", "c1"}, {"pane7", "c7"}};
  // Set lower than the panes call for: pane7 is already named, so the next number is 7 + 1 = 8 and
  // not the stored 5. Because the file's process is gone, the number must be read before the
  // clean-up removes the file.
  old.NextPane = 5;
  ASSERT_TRUE(session::WriteSessionFile(old));
  auto started = MustStart(Start(true, "abc"));
  EXPECT_EQ(started.NextPane, 8);
  auto sf = session::ReadSessionFile(*session::SessionFilePath("abc"));
  ASSERT_TRUE(sf) << sf.error().message;
  EXPECT_EQ(sf->NextPane, 8);

  // A new stream starts at pane2 whatever files lie around.
  auto fresh = MustStart(Start(true, ""));
  EXPECT_EQ(fresh.NextPane, 2);
}

TEST_F(StartStreamTest, NewStreamGetsAFreshValidId) {
  Serve(kAuthRequiredFalse, R"({"pin":"1234"})");
  auto started = MustStart(Start(true, ""));
  EXPECT_TRUE(util::ValidStreamID(started.StreamID));
  // has-session exits with 0 when the session exists, and the "=" keeps a longer name from passing
  // for it.
  EXPECT_EQ(tmux_.RunStatus({"has-session", "-t", "=orvane-" + started.StreamID}), 0);
  ASSERT_EQ(spawnCalls_.size(), 1u);
  EXPECT_EQ(spawnCalls_[0][1], started.StreamID);
}

TEST_F(StartStreamTest, StreamIdWithAQuoteIsRefusedBeforeAnythingRuns) {
  testsupport::SetEnv("DEDEZUDU_SERVER", "127.0.0.1:1");
  size_t mark = TmuxMark();
  std::string err = MustFail(Start(true, "it's"));
  EXPECT_NE(err.find("invalid stream id"), std::string::npos) << err;
  // The id becomes part of tmux session names and of shell command lines, so it is checked before
  // the first tmux call, the listing of sessions included.
  EXPECT_TRUE(TmuxCallsSince(mark).empty());
}

// The window command passes the executable, the stream id and TERM_PROGRAM to
// the program literally, whatever quotes and blanks they hold; the screens'
// own program beside the executable runs them when it is there, else the
// executable's fkeybar command.
TEST_F(StartStreamTest, ScreenCommandPassesValuesLiterally) {
  testsupport::SetEnv("TERM_PROGRAM", "it's $HOME");
  auto recorder = [&](const std::string& who) {
    // The script writes its own label, TERM_PROGRAM and then its arguments, each ended by '|';
    // printf repeats its format for as long as arguments remain. The file is overwritten, so the
    // second run below does not see the first one's line.
    return "{ printf '" + who + "|'; printf '%s|' \"$TERM_PROGRAM\" \"$@\"; } > '" + sb_.Path("args") + "'\n";
  };
  std::string exe = writeScript("bin/it's a \"tool\"", recorder("orvane"));
  auto run = [&] {
    proc::Options o;
    // The argument text is put into the command as it is, so quoting the values in it is the
    // caller's part. The shell splits "--info --stream-id" into two words and keeps the quoted
    // "a'b c" as one.
    o.argv = {"sh", "-c", screenCommand(exe, "--info --stream-id " + util::ShellQuote("a'b c"))};
    auto out = proc::Run(o);
    EXPECT_TRUE(out && out->Ok()) << (out ? out->err : out.error().message);
    return testsupport::ReadFile(sb_.Path("args"));
  };
  EXPECT_EQ(run(), "orvane|it's $HOME|fkeybar|--info|--stream-id|a'b c|");
  // The same call now picks the new program, so the choice is made when the command is built. That
  // program gets no "fkeybar" argument, which the general executable needs to know what to run.
  writeScript("bin/orvane-fkeybar", recorder("own"));
  EXPECT_EQ(run(), "own|it's $HOME|--info|--stream-id|a'b c|");
}

// A name must begin with an ASCII letter or an underscore and go on with those or digits. Case
// counts: "path" is allowed and "PATH" refused. ORVANE_KEYBOARD_PIN passes although the other
// ORVANE_ names in the table do not.
TEST(ServerEnvNameAllowed, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"API_URL", true},       {"ORVANE_KEYBOARD_PIN", true}, {"_x1", true},         {"path", true},
      {"", false},             {"1ABC", false},               {"A=B", false},        {"A B", false},
      {"A\nB", false},         {"Ä", false},                  {"PATH", false},       {"HOME", false},
      {"SHELL", false},        {"IFS", false},                {"BASH_ENV", false},   {"NODE_OPTIONS", false},
      {"LD_PRELOAD", false},   {"LD_LIBRARY_PATH", false},    {"DYLD_INSERT_LIBRARIES", false},
      {"TMUX", false},         {"TMUX_TMPDIR", false},        {"ORVANE_HOME", false}, {"ORVANE_BIN", false},
      {"ORVANE_STREAM_ID", false}, {"ORVANE_EXTRA_PLUGINS", false}, {"CLAUDE_CONFIG_DIR", false},
  };
  // Quoted in the message so that the empty name and the one with a newline can be read.
  for (auto [name, want] : cases) EXPECT_EQ(ServerEnvNameAllowed(name), want) << util::Quote(name);
}

TEST(RewriteLocalURL, Table) {
  const std::string host = "live.example";
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:3000/path", "http://live.example/path"},
      {"http://localhost:3000", "http://live.example"},
      {"ws://127.0.0.1:8080/ws?x=1#f", "ws://live.example/ws?x=1#f"},
      {"http://localhost:3000/a?u=http://localhost:3000/b", "http://live.example/a?u=http://localhost:3000/b"},
      // Only the text "://localhost" or "://127.0.0.1" makes a value a candidate.
      {"http://LocalHost/a", "http://LocalHost/a"},
      {"http://user:pw@localhost:3000/a", "http://user:pw@localhost:3000/a"},
      {"http://localhost@evil.example/a", "http://localhost@evil.example/a"},
      {"https://example.com/?next=http://localhost:3000", "https://example.com/?next=http://localhost:3000"},
      {"http://localhost.evil.example/a", "http://localhost.evil.example/a"},
      {"see http://localhost:3000", "see http://localhost:3000"},
      {"http://localhost:30x0/a", "http://localhost:30x0/a"},
      {"://localhost:3000", "://localhost:3000"},
      {"plain text", "plain text"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(rewriteLocalURL(in, host), want) << in;
}

}  // namespace
}  // namespace orvane::stream
