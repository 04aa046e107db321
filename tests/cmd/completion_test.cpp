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

TEST(Completion, BashCompletesWhatIsTyped) {
  testsupport::Sandbox sb;
  const std::string path = sb.WriteFile("orvane.bash", script("bash"));
  sb.WriteFile("work/a.jsonl", "");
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // COMP_WORDS as bash splits the line; an empty last word when it ends
    // in a blank.
    std::string prog =
        "source \"$1\" && complete -p orvane >/dev/null && read -r -a COMP_WORDS <<<\"$2\"; "
        "[[ $2 == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$2; "
        "_orvane orvane \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
        "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done";
    auto out = proc::Run({.argv = {"bash", "--norc", "-c", prog, "bash", path, c.line},
                          .dir = sb.Path("work"),
                          .timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_EQ(out->out, c.want) << out->err;
  }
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
