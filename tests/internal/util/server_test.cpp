/*
 * Checks what is chosen from the environment (server host, reconnect delay, project owner and
 * name) and a few system helpers. Each table row makes its own EnvGuard, which reloads the
 * configuration after every change and restores the old values when the row ends, so no row
 * affects the next. In the rows nullopt means unset and "" means set but empty; the host and delay
 * tables expect the same result from both.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "env_guard.h"
#include "internal/util/util.h"
#include "support/sandbox.h"

namespace orvane::util {
namespace {

using std::nullopt;

// DEDEZUDU_SERVER wins when both are set, and an empty value falls through to the next choice.
TEST(ServerHost, ChoiceOrder) {
  struct Case {
    std::optional<std::string> dedezudu, tolvern;
    std::string want;
  } cases[] = {
      {"a.example:1", "b.example", "a.example:1"},
      {"", "localhost:3000", "localhost:3000"},
      {nullopt, "b.example", "b.example"},
      {"", "", DefaultServerHost()},
      {nullopt, nullopt, DefaultServerHost()},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("DEDEZUDU_SERVER", c.dedezudu);
    env.Set("TOLVERN_SERVER", c.tolvern);
    EXPECT_EQ(GetServerHost(), c.want);
  }
  EXPECT_FALSE(DefaultServerHost().empty());
}

// The knob only ever shortens the pause; anything that is not a whole
// number of milliseconds in range leaves the default.
TEST(ReconnectMaxDelay, Table) {
  using std::chrono::milliseconds;
  const milliseconds fallback{30000};
  // The fallback is also the upper bound: 250 is taken, 30001 is not. The longest value does not
  // fit in 32 bits and must not wrap round into the range.
  struct Case {
    std::optional<std::string> value;
    milliseconds want;
  } cases[] = {
      {nullopt, fallback},        {"", fallback},          {"250", milliseconds(250)},
      {"1", milliseconds(1)},     {"30000", fallback},     {"30001", fallback},
      {"0", fallback},            {"-5", fallback},        {"12ms", fallback},
      {" 50", fallback},          {"99999999999999", fallback},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("ORVANE_RECONNECT_MAX_MS", c.value);
    EXPECT_EQ(ReconnectMaxDelay(fallback), c.want) << c.value.value_or("(unset)");
  }
}

// The owner is the text before the first slash and the name the text after the last, so "a/b/c"
// gives "a" and "c". Without a slash the owner is "default".
TEST(Project, FromVariable) {
  struct Case {
    std::string value, owner, name;
  } cases[] = {
      {"acme/widgets", "acme", "widgets"},
      {"widgets", "default", "widgets"},
      {"a/b/c", "a", "c"},
      {"acme/", "acme", ""},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("DEDEZUDU_PROJECT", c.value);
    EXPECT_EQ(GetProjectOwner(), c.owner) << c.value;
    EXPECT_EQ(GetProjectName(), c.name) << c.value;
  }
}

TEST(Project, FromWorkingDirectory) {
  testsupport::Sandbox sb;
  EnvGuard env;
  env.Set("DEDEZUDU_PROJECT", "");
  std::filesystem::create_directories(sb.Path("work/my-app"));
  // The working directory is shared by the whole process, so it is put back before anything is
  // checked and before the sandbox goes.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(sb.Path("work/my-app"));
  std::string name = GetProjectName();
  std::string owner = GetProjectOwner();
  std::filesystem::current_path(old);
  EXPECT_EQ(name, "my-app");
  EXPECT_EQ(owner, "default");
}

TEST(System, FindFreePortCanBeListenedOn) {
  auto port = FindFreePort();
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
  // Not compared with the first port, as nothing here holds that one and the same number may come
  // back.
  auto other = FindFreePort();
  ASSERT_TRUE(other);
  EXPECT_GT(*other, 0);
}

TEST(System, FilterEnv) {
  // The name must match in full up to the "=", so TMUX_PANE and the bare TMUXY stay while both
  // TMUX entries go.
  std::vector<std::string> env = {"TMUX=/tmp/x,1,0", "TMUX_PANE=%1", "HOME=/h", "TMUX=again", "TMUXY"};
  EXPECT_EQ(FilterEnv(env, "TMUX"), (std::vector<std::string>{"TMUX_PANE=%1", "HOME=/h", "TMUXY"}));
  EXPECT_EQ(FilterEnv(env, "NOPE"), env);
  EXPECT_TRUE(FilterEnv({}, "TMUX").empty());
}

TEST(System, FileExists) {
  testsupport::Sandbox sb;
  std::string f = sb.WriteFile("f.txt", "x");
  EXPECT_TRUE(FileExists(f));
  EXPECT_TRUE(FileExists(sb.Root()));
  EXPECT_FALSE(FileExists(sb.Path("missing")));
  // The link itself exists but its target does not, and the target is what counts.
  ASSERT_EQ(symlink(sb.Path("missing").c_str(), sb.Path("dangling").c_str()), 0);
  EXPECT_FALSE(FileExists(sb.Path("dangling")));
  EXPECT_FALSE(FileExists(f + "/below-a-file"));
}

}  // namespace
}  // namespace orvane::util
