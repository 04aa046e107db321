// The completion scripts as a shell uses them: bash sources the script and
// its completion function answers for a command line being typed.
#include <gtest/gtest.h>

#include "cmd/execute.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

std::string script(const std::string& shell) {
  auto out = proc::Run({.argv = {testsupport::OrvaneBinary(), "completion", shell},
                        .timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(out && out->Ok()) << shell;
  return out ? out->out : "";
}

// COMPREPLY, one word per line, for a command line being typed in dir with
// the bash script at path sourced; the last word is the one completed.
std::string bashCompletes(const std::string& path, const std::string& line, const std::string& dir) {
  // COMP_WORDS as bash splits the line; an empty last word when it ends in a
  // blank.
  std::string prog =
      "source \"$1\" && complete -p orvane >/dev/null && read -r -a COMP_WORDS <<<\"$2\"; "
      "[[ $2 == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$2; "
      "_orvane orvane \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
      "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done";
  auto out = proc::Run(
      {.argv = {"bash", "--norc", "-c", prog, "bash", path, line}, .dir = dir, .timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(out && out->exit_code == 0) << line << ": " << (out ? out->err : out.error().message);
  return out ? out->out : "";
}

// The options a command's usage line names.
std::vector<std::string> usageOptions(const Command& c) {
  std::vector<std::string> out;
  const std::string usage = c.usage;
  for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    const size_t end = usage.find_first_of(" ]|\n", at);
    out.push_back(usage.substr(at, end - at));
  }
  return out;
}

TEST(Completion, BashCompletesWhatIsTyped) {
  testsupport::Sandbox sb;
  const std::string path = sb.WriteFile("orvane.bash", script("bash"));
  sb.WriteFile("work/a.jsonl", "");
  sb.WriteFile("work/data-dir/x", "");
  sb.WriteFile("work/data-file", "");
  struct Case {
    std::string line;  // what is typed; the last word is being completed
    std::string want;  // COMPREPLY, one per line
  } cases[] = {
      {"orvane s", "sync\nserve\nselect-workspace\n"},
      {"orvane l", "login\nlogout\n"},
      {"orvane --s", "--stream-id\n"},
      {"orvane --stream-id ", ""},
      {"orvane help d", "doctor\n"},
      {"orvane completion ", "bash\nzsh\n"},
      {"orvane mcp ", "serve\n"},
      {"orvane sync --a", "--all\n"},
      {"orvane sync --stream-id S a.j", "a.jsonl\n"},
      {"orvane nothing-like-it x", ""},
      {"orvane serve --max-", "--max-connections\n--max-per-address\n"},
      {"orvane serve --data data-", "data-dir\n"},
      {"orvane serve --web ", "data-dir\n"},
      {"orvane serve --listen ", ""},
      {"orvane serve --listen 127.0.0.1:0 --allow-", "--allow-host\n--allow-origin\n--allow-embed\n"},
      {"orvane sync --stream-id ", ""},
      {"orvane doctor --", "--help\n"},
      {"orvane fkeybar --", "--info\n--help-screen\n--stream-id\n--help\n"},
      {"orvane --stream-id S --r", "--resume\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bashCompletes(path, c.line, sb.Path("work")), c.want);
  }
}

// Every option in every command's usage line completes, with --help, so a new
// option completes as soon as the usage names it; zsh is given the same.
TEST(Completion, EveryCommandsOptionsComplete) {
  testsupport::Sandbox sb;
  const std::string path = sb.WriteFile("orvane.bash", script("bash"));
  const std::string zsh = script("zsh");
  size_t total = 0;
  for (const Command& c : Commands()) {
    if (!c.usage) continue;
    SCOPED_TRACE(c.word);
    std::vector<std::string> want = usageOptions(c);
    total += want.size();
    want.push_back("--help");
    std::string lines;
    for (const auto& o : want) lines += o + "\n";
    EXPECT_EQ(bashCompletes(path, std::string("orvane ") + c.word + " --", sb.Root()), lines);
    const size_t at = zsh.find(std::string("\n    ") + c.word + ")\n");
    ASSERT_NE(at, std::string::npos);
    const std::string zshCase = zsh.substr(at, zsh.find(";;\n", zsh.find("compadd --", at)) - at);
    std::string listed;
    for (const auto& o : want) listed += " " + o;
    EXPECT_NE(zshCase.find("compadd --" + listed), std::string::npos) << zshCase;
  }
  EXPECT_GE(total, 14u) << "serve, sync and fkeybar name options";
}

// zsh is not part of the test machine: check that the script names every
// command a person types, and that it registers itself.
TEST(Completion, ZshScriptListsEveryCommand) {
  const std::string zsh = script("zsh");
  EXPECT_TRUE(zsh.starts_with("#compdef orvane\n"));
  EXPECT_NE(zsh.find("compdef _orvane orvane"), std::string::npos);
  for (const Command& c : Commands()) {
    if (!c.usage) continue;
    EXPECT_NE(zsh.find(std::string("    '") + c.word + ":"), std::string::npos) << c.word;
  }
}

TEST(Completion, UnknownShellIsAUsageError) {
  for (const Args& args : {Args{}, Args{"fish"}, Args{"bash", "zsh"}}) {
    proc::Options o{.argv = {testsupport::OrvaneBinary(), "completion"}};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto out = proc::Run(o);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 2);
    EXPECT_EQ(out->err, "usage: orvane completion bash|zsh\n");
    EXPECT_EQ(out->out, "");
  }
}

}  // namespace
}  // namespace orvane::cmd
