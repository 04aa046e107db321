/*
 * Tests removing the orvane entry from a project's .mcp.json. Each table row writes a file, runs
 * the removal and compares the complete text, since a file is either rewritten in a fixed format
 * or left byte for byte as it was. Further tests cover the working-directory variant, the file
 * mode and a missing file.
 */
#include "internal/mcp/mcpconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/sandbox.h"

namespace orvane::mcp {
namespace {

TEST(RemoveMCPConfig, Table) {
  // Once mcpServers is an object the file is rewritten, with sorted keys, two-space indentation
  // and no final newline, even if orvane was not in it. Otherwise the text stays untouched.
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the same text: left untouched
  } cases[] = {
      {"only orvane: mcpServers goes", R"({"zeta":1,"mcpServers":{"orvane":{"command":"o"}},"alpha":[1,2]})",
       "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"zeta\": 1\n}"},
      {"another server stays", R"({"mcpServers":{"orvane":{"command":"o"},"db":{"args":["b","a"],"command":"d"}}})",
       "{\n  \"mcpServers\": {\n    \"db\": {\n      \"args\": [\n        \"b\",\n        \"a\"\n      ],\n"
       "      \"command\": \"d\"\n    }\n  }\n}"},
      {"orvane absent: rewritten sorted", R"({"mcpServers":{"z":{},"a":{}}})",
       "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"z\": {}\n  }\n}"},
      {"empty mcpServers goes", R"({"mcpServers":{},"x":true})", "{\n  \"x\": true\n}"},
      {"no mcpServers: byte for byte", "{ \"b\": 1,\n \"a\": 2 }\n", "{ \"b\": 1,\n \"a\": 2 }\n"},
      {"mcpServers not an object", R"({"mcpServers":["orvane"]})", R"({"mcpServers":["orvane"]})"},
      {"not an object", R"(["mcpServers"])", R"(["mcpServers"])"},
      {"not JSON", "{mcpServers: orvane", "{mcpServers: orvane"},
  };
  testsupport::Sandbox sb;
  for (const auto& c : cases) {
    std::string path = sb.WriteFile(".mcp.json", c.before);
    RemoveMCPConfigAt(path);
    EXPECT_EQ(testsupport::ReadFile(path), c.after) << c.name;
  }
}

TEST(RemoveMCPConfig, WorkingDirectoryFileAndMode) {
  testsupport::Sandbox sb;
  std::string path = sb.WriteFile("proj/.mcp.json", R"({"mcpServers":{"orvane":{}}})");
  // Starts from a mode unlike the usual 0644, so the check below shows that the old mode is not
  // carried over.
  chmod(path.c_str(), 0600);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(sb.Path("proj"));
  RemoveMCPConfig();
  // The working directory belongs to the whole process, so it is restored before any check can
  // leave the test.
  std::filesystem::current_path(old);
  EXPECT_EQ(testsupport::ReadFile(path), "{}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, hence the swap to 0 and back. With a mask of 022 the
  // expected mode is 0644, with 077 it is 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST(RemoveMCPConfig, MissingFileStaysMissing) {
  testsupport::Sandbox sb;
  RemoveMCPConfigAt(sb.Path("none/.mcp.json"));
  EXPECT_FALSE(std::filesystem::exists(sb.Path("none")));
}

}  // namespace
}  // namespace orvane::mcp
