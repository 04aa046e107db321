// The install layout and the .deb, as a user gets them: `cmake --install` into
// a fresh prefix and CPack's package unpacked, then the installed programs run
// the way Claude Code and a user run them.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

namespace fs = std::filesystem;
using jsonutil::json;

const std::string kVersionLine = std::string("orvane ") + ORVANE_PROJECT_VERSION + "\n";

proc::Output mustRun(proc::Options o) {
  if (!o.timeout) o.timeout = std::chrono::seconds(120);
  auto out = proc::Run(o);
  EXPECT_TRUE(out) << o.argv[0] << ": " << out.error().message;
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0) << o.argv[0] << " " << (o.argv.size() > 1 ? o.argv[1] : "") << ":\n"
                               << out->out << out->err;
  return *out;
}

json readJson(const std::string& path) {
  auto j = jsonutil::Parse(testsupport::ReadFile(path));
  EXPECT_TRUE(j) << path;
  return j ? *j : json();
}

// What Claude Code does to a command given with args.
std::string expand(std::string s, const std::string& root) {
  const std::string var = "${CLAUDE_PLUGIN_ROOT}";
  for (size_t at = s.find(var); at != std::string::npos; at = s.find(var, at)) s.replace(at, var.size(), root);
  return s;
}

std::vector<std::string> commandLine(const json& entry, const std::string& root) {
  std::vector<std::string> argv = {expand(entry["command"].get<std::string>(), root)};
  for (const auto& a : entry["args"]) argv.push_back(expand(a.get<std::string>(), root));
  return argv;
}

// The installed tree under prefix: programs, plug-in and licence, and the
// plug-in's own command lines reaching the installed orvane.
void expectWorkingInstall(const std::string& prefix, const testsupport::Sandbox& sb) {
  const std::string orvane = prefix + "/bin/orvane", plugin = prefix + "/share/orvane/claude-plugin";
  for (const std::string& exe : {orvane, prefix + "/bin/orvane-fkeybar", prefix + "/bin/orvane-ttyd"}) {
    EXPECT_EQ(access(exe.c_str(), X_OK), 0) << exe;
  }
  for (const char* rel : {"/hooks/hooks.json", "/.mcp.json", "/.claude-plugin/plugin.json", "/LICENSE"}) {
    EXPECT_TRUE(fs::is_regular_file(plugin + rel)) << rel;
  }
  EXPECT_EQ(testsupport::ReadFile(plugin + "/LICENSE"), testsupport::ReadFile(testsupport::SourceDir() + "/LICENSE"));
  EXPECT_TRUE(fs::is_regular_file(prefix + "/share/doc/orvane/LICENSE"));

  EXPECT_EQ(mustRun({.argv = {orvane, "--version"}}).out, kVersionLine);
  EXPECT_EQ(readJson(plugin + "/.claude-plugin/plugin.json")["version"], ORVANE_PROJECT_VERSION);

  // Every hook, run through the installed plug-in's own command line outside
  // a broadcast, reaches the installed orvane and succeeds quietly.
  json hooks = readJson(plugin + "/hooks/hooks.json")["hooks"];
  ASSERT_EQ(hooks.size(), 7u);
  for (const auto& [event, groups] : hooks.items()) {
    for (const auto& group : groups) {
      for (const auto& hook : group["hooks"]) {
        SCOPED_TRACE(event);
        auto argv = commandLine(hook, plugin);
        EXPECT_TRUE(fs::equivalent(argv[0], orvane)) << argv[0];
        auto out = mustRun({.argv = argv,
                            .stdin_data = json{{"session_id", "s"}, {"cwd", sb.Root()}, {"hook_event_name", event}}.dump()});
        EXPECT_EQ(out.out, "");
      }
    }
  }

  // The MCP server through .mcp.json answers an initialize request.
  auto argv = commandLine(readJson(plugin + "/.mcp.json")["mcpServers"]["orvane"], plugin);
  EXPECT_TRUE(fs::equivalent(argv[0], orvane)) << argv[0];
  auto out = mustRun({.argv = argv, .stdin_data = R"({"jsonrpc":"2.0","id":7,"method":"initialize"})"
                                                   "\n"});
  auto answer = jsonutil::Parse(out.out);
  ASSERT_TRUE(answer) << out.out;
  EXPECT_EQ((*answer)["id"], 7);
  EXPECT_EQ((*answer)["result"]["protocolVersion"], "2024-11-05");

  // The installed orvane finds its plug-in and terminal server.
  // (The broadcast server it would ask is a closed local port.)
  auto env = util::FilterEnv(util::FilterEnv(config::Current()->environ, "DEDEZUDU_SERVER"), "TOLVERN_SERVER");
  env.push_back("DEDEZUDU_SERVER=127.0.0.1:1");
  auto doctor = proc::Run({.argv = {orvane, "doctor"}, .env = env, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(doctor);
  EXPECT_NE(doctor->out.find("ok    claude plug-in: " + fs::canonical(plugin).string() + "\n"), std::string::npos)
      << doctor->out;
  EXPECT_NE(doctor->out.find("ok    terminal server: orvane-ttyd (" + fs::canonical(prefix + "/bin").string()),
            std::string::npos)
      << doctor->out;
}

TEST(Install, IntoAFreshPrefix) {
  testsupport::Sandbox sb;
  const std::string prefix = sb.Path("prefix");
  mustRun({.argv = {ORVANE_CMAKE_COMMAND, "--install", testsupport::BinaryDir(), "--prefix", prefix}});
  expectWorkingInstall(prefix, sb);
}

TEST(Install, DebianPackageUnpacked) {
  testsupport::Sandbox sb;
  const std::string out = sb.Path("cpack"), root = sb.Path("root");
  mustRun({.argv = {ORVANE_CPACK_COMMAND, "-G", "DEB", "-B", out, "--config",
                    testsupport::BinaryDir() + "/CPackConfig.cmake"},
           .timeout = std::chrono::seconds(300)});
  std::string deb;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".deb") deb = e.path().string();
  }
  ASSERT_FALSE(deb.empty());
  EXPECT_NE(deb.find("orvane_" + std::string(ORVANE_PROJECT_VERSION)), std::string::npos) << deb;
  std::string depends = mustRun({.argv = {"dpkg-deb", "-f", deb, "Depends"}}).out;
  for (const char* want : {"tmux", "libcurl", "libmicrohttpd"}) {
    EXPECT_NE(depends.find(want), std::string::npos) << want << " in " << depends;
  }
  mustRun({.argv = {"dpkg-deb", "-x", deb, root}});
  expectWorkingInstall(root + "/usr", sb);
}

}  // namespace
}  // namespace orvane::cmd
