// The Claude Code plug-in shipped beside the executable: every hook event it
// registers must reach an event word `orvane hook` knows, and its commands must
// name the built executable when resolved as Claude Code resolves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace orvane::hooks {
namespace {

using jsonutil::json;

constexpr char kCommand[] = "${CLAUDE_PLUGIN_ROOT}/bin/orvane";

json readJson(const std::string& path) {
  auto j = jsonutil::Parse(testsupport::ReadFile(path));
  EXPECT_TRUE(j) << path;
  return j ? *j : json();
}

// What Claude Code does to a command given with args.
std::string substitute(std::string s, const std::string& root) {
  const std::string var = "${CLAUDE_PLUGIN_ROOT}";
  for (size_t at = s.find(var); at != std::string::npos; at = s.find(var, at)) s.replace(at, var.size(), root);
  return s;
}

std::string sourcePlugin() { return testsupport::SourceDir() + "/claude-plugin"; }
std::string builtPlugin() { return testsupport::BinaryDir() + "/claude-plugin"; }

TEST(ClaudePlugin, HooksRegisterEveryEventWithItsWord) {
  const std::map<std::string, std::string> words = {
      {"SessionStart", "session"},       {"UserPromptSubmit", "prompt"},
      {"PreToolUse", "tool"},            {"PostToolUse", "post-tool"},
      {"SubagentStart", "subagent-start"}, {"SubagentStop", "subagent-stop"},
      {"Stop", "stop"},
  };
  json hooks = readJson(sourcePlugin() + "/hooks/hooks.json")["hooks"];
  ASSERT_TRUE(hooks.is_object());
  EXPECT_EQ(hooks.size(), words.size());
  for (const auto& [event, word] : words) {
    SCOPED_TRACE(event);
    ASSERT_TRUE(hooks.contains(event));
    ASSERT_EQ(hooks[event].size(), 1u);
    const json& group = hooks[event][0];
    bool perTool = event == "PreToolUse" || event == "PostToolUse";
    EXPECT_EQ(group.value("matcher", std::string("(none)")), perTool ? "*" : "(none)");
    ASSERT_EQ(group["hooks"].size(), 1u);
    const json& hook = group["hooks"][0];
    EXPECT_EQ(hook["type"], "command");
    EXPECT_EQ(hook["command"], kCommand);
    EXPECT_EQ(hook["args"], json({"hook", word}));
  }
}

TEST(ClaudePlugin, McpServerAndManifest) {
  json servers = readJson(sourcePlugin() + "/.mcp.json")["mcpServers"];
  ASSERT_TRUE(servers.is_object());
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers["orvane"]["command"], kCommand);
  EXPECT_EQ(servers["orvane"]["args"], json({"mcp", "serve"}));
  EXPECT_EQ(readJson(sourcePlugin() + "/.claude-plugin/plugin.json")["name"], "orvane");
}

TEST(ClaudePlugin, BuildTreeCopyIsCurrentAndItsCommandsRunTheBuiltExecutable) {
  for (const char* rel : {"hooks/hooks.json", ".mcp.json", ".claude-plugin/plugin.json"}) {
    EXPECT_EQ(testsupport::ReadFile(builtPlugin() + "/" + rel), testsupport::ReadFile(sourcePlugin() + "/" + rel))
        << rel;
  }
  std::string exe = substitute(kCommand, builtPlugin());
  ASSERT_TRUE(fs::exists(exe)) << exe;
  EXPECT_TRUE(fs::equivalent(exe, testsupport::OrvaneBinary()));

  // Each registered hook, run as Claude Code runs it outside a broadcast,
  // is a known event word that succeeds quietly.
  testsupport::Sandbox sb;
  json hooks = readJson(builtPlugin() + "/hooks/hooks.json")["hooks"];
  for (const auto& [event, groups] : hooks.items()) {
    for (const auto& group : groups) {
      for (const auto& hook : group["hooks"]) {
        proc::Options o;
        o.argv = {substitute(hook["command"].get<std::string>(), builtPlugin())};
        for (const auto& a : hook["args"]) o.argv.push_back(substitute(a.get<std::string>(), builtPlugin()));
        o.stdin_data = json{{"session_id", "s"}, {"cwd", sb.Root()}, {"hook_event_name", event}}.dump();
        o.timeout = std::chrono::seconds(30);
        auto out = proc::Run(o);
        ASSERT_TRUE(out) << event;
        EXPECT_EQ(out->exit_code, 0) << event << ": " << out->err;
        EXPECT_EQ(out->out, "") << event;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::hooks
