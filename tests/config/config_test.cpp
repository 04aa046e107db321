#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::config {
namespace {

TEST(Config, FieldsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string server;
    bool debug, jobMode, autoGit;
  } cases[] = {
      {"nothing set", {}, "", false, false, false},
      {"the first server name wins", {"TOLVERN_SERVER=b:2", "DEDEZUDU_SERVER=a:1"}, "a:1", false, false, false},
      {"an empty first server name falls through", {"DEDEZUDU_SERVER=", "TOLVERN_SERVER=b:2"}, "b:2", false, false,
       false},
      {"switches", {"ORVANE_DEBUG=1", "DEDEZUDU_JOB_MODE=1", "DEDEZUDU_AUTO_GIT=1"}, "", true, true, true},
      {"an empty debug switch is off, only 1 turns modes on",
       {"ORVANE_DEBUG=", "DEDEZUDU_JOB_MODE=true", "DEDEZUDU_AUTO_GIT=yes"}, "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = FromEnviron(c.env);
    EXPECT_EQ(cfg.server, c.server);
    EXPECT_EQ(cfg.debug, c.debug);
    EXPECT_EQ(cfg.jobMode, c.jobMode);
    EXPECT_EQ(cfg.autoGit, c.autoGit);
  }
}

TEST(Config, LookupMatchesWholeNamesAndValuesMayHoldEquals) {
  Config cfg = FromEnviron({"PATHX=no", "PATH=/bin", "NOVALUE", "Q=a=b", "DUP=old", "DUP=new"});
  EXPECT_EQ(cfg.Lookup("PATH"), "/bin");
  EXPECT_EQ(cfg.path, "/bin");
  EXPECT_EQ(cfg.Lookup("PAT"), "");
  EXPECT_EQ(cfg.Lookup("NOVALUE"), "");
  EXPECT_EQ(cfg.Lookup("Q"), "a=b");
  EXPECT_EQ(cfg.Lookup("DUP"), "new");
}

TEST(Config, VariablesReplaceOldEntriesAndFeedTheFields) {
  Config base = FromEnviron({"A=1", "ORVANE_KEYBOARD_PIN=old", "B=2"});
  Config next = WithVariables(base, {{"ORVANE_KEYBOARD_PIN", "4321"}, {"C", "3"}});
  EXPECT_EQ(next.keyboardPin, "4321");
  EXPECT_EQ(next.environ, (std::vector<std::string>{"A=1", "B=2", "ORVANE_KEYBOARD_PIN=4321", "C=3"}));
  EXPECT_EQ(base.keyboardPin, "old") << "the record it was made from is unchanged";
}

// What orvane's programs in tmux read: each set one with its value, each
// other (empty included) to be taken out; nothing else, whatever it is.
TEST(Config, OwnProgramVariablesAreSetOrTakenOut) {
  Config cfg = FromEnviron({"ORVANE_HOME=/h", "PATH=/bin", "ORVANE_DEBUG=", "ORVANE_REDACT=0",
                            "OTEL_SERVICE_NAME=svc", "SECRET_TOKEN=x", "TERM_PROGRAM=vscode", "HOME=/root"});
  ForTmux v = OwnProgramVariables(cfg);
  EXPECT_EQ(v.Set, (std::vector<std::pair<std::string, std::string>>{
                       {"ORVANE_HOME", "/h"}, {"ORVANE_REDACT", "0"}, {"OTEL_SERVICE_NAME", "svc"},
                       {"TERM_PROGRAM", "vscode"}}));
  for (const char* name : {"ORVANE_DEBUG", "DEDEZUDU_SERVER", "TOLVERN_SERVER", "CLAUDE_CONFIG_DIR",
                           "ORVANE_REDACT_EXTRA", "OTEL_EXPORTER_OTLP_ENDPOINT", "NO_COLOR"})
    EXPECT_NE(std::find(v.Unset.begin(), v.Unset.end(), name), v.Unset.end()) << name;
  for (const char* name : {"PATH", "HOME", "SECRET_TOKEN", "ORVANE_HOME"})
    EXPECT_EQ(std::find(v.Unset.begin(), v.Unset.end(), name), v.Unset.end()) << name;
  EXPECT_EQ(v.Set.size() + v.Unset.size(), 20u);
}

// A child process is given the published record, so what the server asked to
// set reaches it although the process environment never changes.
TEST(Config, ChildrenAreGivenThePublishedRecord) {
  testsupport::Sandbox sb;
  auto before = Current();
  Publish(WithVariables(*before, {{"ORVANE_CONFIG_TEST", "from the record"}}));
  proc::Options o;
  o.argv = {"sh", "-c", "printf %s \"$ORVANE_CONFIG_TEST\""};
  auto out = proc::Capture(o);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "from the record");
  EXPECT_EQ(std::getenv("ORVANE_CONFIG_TEST"), nullptr);
  EXPECT_EQ(before->Lookup("ORVANE_CONFIG_TEST"), "") << "a copy already taken stays as it was";
  Publish(*before);
}

// Readers on other threads see either record whole while one is published.
TEST(Config, PublishingWhileOthersReadIsSafe) {
  Config a = FromEnviron({"ORVANE_KEYBOARD_PIN=aaaa"});
  Config b = FromEnviron({"ORVANE_KEYBOARD_PIN=bbbb"});
  auto saved = Current();
  Publish(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto c = Current();
      if (c->keyboardPin != c->Lookup("ORVANE_KEYBOARD_PIN")) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) Publish(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  Publish(*saved);
}

}  // namespace
}  // namespace orvane::config
