// The install layout and the .deb, as a user gets them: `cmake --install` into
// a fresh prefix and CPack's package unpacked, then the installed programs run
// the way Claude Code and a user run them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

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

// The Debian package that holds a program on this machine, as dpkg knows it
// (usrmerge puts some under /bin in dpkg's records); "" when none does.
std::string debianPackageOf(const std::string& program) {
  for (const std::string dir : {"/usr/bin/", "/bin/"}) {
    auto out = proc::Run({.argv = {"dpkg-query", "-S", dir + program}, .timeout = std::chrono::seconds(30)});
    if (!out || !out->Ok()) continue;
    std::istringstream lines(out->out);
    // "package: /path", besides "diversion by package from: /path" lines.
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("diversion ")) continue;
      if (auto colon = line.find(": "); colon != std::string::npos) return line.substr(0, colon);
    }
  }
  return "";
}

// The package's Depends field as the names it lists, versions dropped.
std::set<std::string> dependsNames(const std::string& field) {
  std::set<std::string> names;
  std::istringstream items(field);
  for (std::string item; std::getline(items, item, ',');) {
    const auto start = item.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    names.insert(item.substr(start, item.find_first_of(" (\n", start) - start));
  }
  return names;
}

// The section names of an ELF file that carry symbols or debug information.
std::vector<std::string> debugSections(const std::string& file) {
  std::istringstream lines(mustRun({.argv = {"readelf", "-S", "--wide", file}}).out);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    for (const char* name : {".symtab ", ".debug_info ", ".debug_line "}) {
      if (line.find(name) != std::string::npos) found.push_back(name);
    }
  }
  return found;
}

std::string buildId(const std::string& file) {
  const std::string notes = mustRun({.argv = {"readelf", "-n", file}}).out, key = "Build ID: ";
  const auto at = notes.find(key);
  if (at == std::string::npos) return "";
  return notes.substr(at + key.size(), notes.find('\n', at) - at - key.size());
}

TEST(Install, DebianPackageUnpacked) {
  testsupport::Sandbox sb;
  const std::string out = sb.Path("cpack"), root = sb.Path("root"), debugRoot = sb.Path("debug");
  mustRun({.argv = {ORVANE_CPACK_COMMAND, "-G", "DEB", "-B", out, "--config",
                    testsupport::BinaryDir() + "/CPackConfig.cmake"},
           .timeout = std::chrono::seconds(300)});
  std::string deb, ddeb;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".deb") deb = e.path().string();
    if (e.path().extension() == ".ddeb") ddeb = e.path().string();
  }
  ASSERT_FALSE(deb.empty());
  EXPECT_NE(deb.find("orvane_" + std::string(ORVANE_PROJECT_VERSION)), std::string::npos) << deb;

  // Every program orvane runs, by the package that holds it here: tmux; sh
  // for the panes' and key bindings' commands; bash for the terminal
  // server's attach command and a pane without Claude Code; cat for the
  // initial prompt's file; git for the project's root and status; xdg-open
  // for the login's browser. The libraries it opens at run time too.
  const std::string field = mustRun({.argv = {"dpkg-deb", "-f", deb, "Depends"}}).out;
  const auto depends = dependsNames(field);
  for (const char* program : {"tmux", "sh", "bash", "cat", "git", "xdg-open"}) {
    const std::string package = debianPackageOf(program);
    if (package.empty()) {
      ADD_FAILURE() << program << " is not installed from a Debian package here (scripts/install-deps installs it)";
      continue;
    }
    EXPECT_TRUE(depends.contains(package)) << program << " (" << package << ") in " << field;
  }
  for (const char* library : {"libcurl4", "libmicrohttpd12", "libvterm0", "libsqlite3-0", "libssl3"}) {
    EXPECT_TRUE(depends.contains(library)) << library << " in " << field;
  }

  mustRun({.argv = {"dpkg-deb", "-x", deb, root}});
  expectWorkingInstall(root + "/usr", sb);

  // The programs ship stripped; their debug information is in the dbgsym
  // package, where a debugger finds it by each program's build id.
  ASSERT_FALSE(ddeb.empty()) << "no orvane-dbgsym package beside " << deb;
  mustRun({.argv = {"dpkg-deb", "-x", ddeb, debugRoot}});
  for (const char* program : {"orvane", "orvane-fkeybar", "orvane-ttyd"}) {
    const std::string exe = root + "/usr/bin/" + program;
    EXPECT_EQ(debugSections(exe), std::vector<std::string>{}) << exe;
    const std::string id = buildId(exe);
    ASSERT_GT(id.size(), 2u) << exe << " has no build id";
    const std::string debug = debugRoot + "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    ASSERT_TRUE(fs::is_regular_file(debug)) << debug;
    EXPECT_NE(debugSections(debug), std::vector<std::string>{}) << debug << " holds no debug information";
  }
}

}  // namespace
}  // namespace orvane::cmd
