// The JSON-RPC side of `orvane mcp serve`, driven over pipes like Claude Code
// drives it: which lines are answered, with which id, and what errors say.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/util/util.h"
#include "mcp_child.h"
#include "support/sandbox.h"

namespace orvane::mcp::testing {
namespace {

// After a line that must get no answer, this one's answer has to be next.
constexpr char kMarker[] = R"({"jsonrpc":"2.0","id":"marker","method":"no/such"})";
const json kMarkerAnswer =
    json::parse(R"({"jsonrpc":"2.0","id":"marker","error":{"code":-32601,"message":"Method not found"}})");

// The version is the same whatever the client asks for: the first case below requests 2025-06-18
// and still expects this one.
const json kInitResult = json::parse(R"({"protocolVersion":"2024-11-05",
  "capabilities":{"tools":{},"prompts":{}},"serverInfo":{"name":"orvane","version":"0.1.0"}})");

// Passing nullptr as the id gives a JSON null, which is what the cases with a missing or unusable
// id expect.
json answer(const json& id, const json& result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}
// Builds the whole error answer, so a comparison also fails on extra members such as a result
// beside the error.
json error(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Sends all the lines to one server process, so a bad line must also leave it fit to handle the
// next. After each line comes the marker request, whose answer has to be the very next one. This
// proves silence without waiting for a timeout and catches a second answer to the same line.
TEST(MCPProtocol, LinesAndAnswers) {
  testsupport::Sandbox sb;
  // The large id is 2^53 + 1, which a double cannot represent, so it comes back intact only if ids
  // stay integers. Ids that are neither integers nor strings are answered as null. A missing id
  // silences unknown methods but not initialize.
  struct Case {
    const char* name;
    std::string line;
    json want;  // null: no answer at all
  } cases[] = {
      {"initialize, integer id", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       answer(1, kInitResult)},
      {"initialize, string id", R"({"jsonrpc":"2.0","id":"a","method":"initialize"})", answer("a", kInitResult)},
      {"initialize, large id", R"({"jsonrpc":"2.0","id":9007199254740993,"method":"initialize"})",
       answer(9007199254740993LL, kInitResult)},
      {"initialize without id is still answered", R"({"jsonrpc":"2.0","method":"initialize"})",
       answer(nullptr, kInitResult)},
      {"null id echoed as null", R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", answer(nullptr, kInitResult)},
      {"fractional id becomes null", R"({"jsonrpc":"2.0","id":1.5,"method":"initialize"})", answer(nullptr, kInitResult)},
      {"object id becomes null", R"({"jsonrpc":"2.0","id":{"x":1},"method":"initialize"})", answer(nullptr, kInitResult)},
      {"jsonrpc member not examined", R"({"jsonrpc":"1.0","id":2,"method":"initialize"})", answer(2, kInitResult)},
      {"CRLF line", "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"initialize\"}\r", answer(3, kInitResult)},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", nullptr},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       error(7, -32601, "Method not found")},
      {"server/discover probe", R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{}})",
       error("d", -32601, "Method not found")},
      {"unknown method with null id", R"({"jsonrpc":"2.0","id":null,"method":"x"})",
       error(nullptr, -32601, "Method not found")},
      {"not JSON", "{\"jsonrpc\":\"2.0\",\"id\":8,", error(nullptr, -32700, "Parse error")},
      {"invalid UTF-8", "{\"id\":8,\"method\":\"\xff\"}", error(nullptr, -32700, "Parse error")},
      // 200 KB of brackets would overflow the stack when the value is copied.
      {"params nested 100,000 deep",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       error(nullptr, -32700, "Parse error")},
      {"batch array", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", error(nullptr, -32600, "Invalid Request")},
      {"method of the wrong type", R"({"jsonrpc":"2.0","id":5,"method":3})", error(5, -32600, "Invalid Request")},
      {"an answer sent to us", R"({"jsonrpc":"2.0","id":5,"result":{}})", nullptr},
      {"empty line", "", nullptr},
      {"blank line", "  \t", nullptr},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":10,"method":"tools/call"})",
       error(10, -32602, "Invalid params")},
      {"tools/call with params not an object", R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":"x"})",
       error(11, -32602, "Invalid params")},
      {"tools/call with a name not a string", R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":4}})",
       error(12, -32602, "Invalid params")},
      {"unknown tool", R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"foo","arguments":{}}})",
       error(13, -32602, "Unknown tool: foo")},
      {"prompts/list", R"({"jsonrpc":"2.0","id":14,"method":"prompts/list"})",
       answer(14, json::parse(R"({"prompts":[
          {"name":"restart","description":"Restart Claude Code in the broadcast tmux session"},
          {"name":"status","description":"Get current broadcast status"},
          {"name":"stop","description":"Stop the broadcast"}]})"))},
      {"prompts/get stop", R"({"jsonrpc":"2.0","id":15,"method":"prompts/get","params":{"name":"stop","arguments":{}}})",
       answer(15, json::parse(R"({"description":"Stop the broadcast entirely.","messages":[{"role":"user",
          "content":{"type":"text","text":"Use the stop_broadcast tool from the orvane MCP server to Stop the broadcast entirely."}}]})"))},
      {"prompts/get status", R"({"jsonrpc":"2.0","id":16,"method":"prompts/get","params":{"name":"status"}})",
       answer(16, json::parse(R"({"description":"Get current broadcast status.","messages":[{"role":"user",
          "content":{"type":"text","text":"Use the get_broadcast_status tool from the orvane MCP server to Get current broadcast status."}}]})"))},
      {"prompts/get restart", R"({"jsonrpc":"2.0","id":17,"method":"prompts/get","params":{"name":"restart"}})",
       answer(17, json::parse(R"({"description":"Restart Claude Code in the broadcast tmux session.","messages":[{"role":"user",
          "content":{"type":"text","text":"Use the restart_claude tool from the orvane MCP server to Restart Claude Code in the broadcast tmux session."}}]})"))},
      {"prompts/get unknown", R"({"jsonrpc":"2.0","id":18,"method":"prompts/get","params":{"name":"Stop"}})",
       error(18, -32602, "Unknown prompt: Stop")},
      {"prompts/get without params", R"({"jsonrpc":"2.0","id":19,"method":"prompts/get"})",
       error(19, -32602, "Invalid params")},
  };
  MCPChild server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.Send(c.line));
    // want does double duty: a null value means silence, so no line is read here and the marker
    // below does the checking.
    if (!c.want.is_null()) {
      auto line = server.ReadLine();
      ASSERT_TRUE(line.has_value());
      auto got = jsonutil::Parse(*line);
      ASSERT_TRUE(got.has_value()) << *line;
      // Compares parsed values, so the order of members in the answer does not matter, whereas the
      // line check below looks at the raw text.
      EXPECT_EQ(*got, c.want) << *line;
      // One answer is one line of compact JSON.
      EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos);
    }
    ASSERT_TRUE(server.Send(kMarker));
    auto marker = server.ReadLine();
    ASSERT_TRUE(marker.has_value());
    // A line that does not parse becomes null and fails the comparison, with the raw text in the
    // message.
    EXPECT_EQ(jsonutil::Parse(*marker).value_or(json()), kMarkerAnswer) << "answered instead: " << *marker;
  }
  // The server reads until its input ends; closing the pipe is what lets it finish, and it should
  // then report success.
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
}

// Pins down the tool list a client sees, with its order and the schemas spelled out for some of
// the tools, then calls each listed name once.
TEST(MCPProtocol, ToolTable) {
  testsupport::Sandbox sb;
  MCPChild server;
  json a = server.Call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const json& tools = a["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << t.dump();
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t.dump();
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object()) << t.dump();
  }
  // The comparison covers order as well as content, so adding, renaming or moving a tool means
  // changing this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"restart_claude", "get_broadcast_status", "stop_broadcast",
                                              "share_image", "list_sessions", "select_session",
                                              "change_broadcast_url", "configure_otel", "debug_env"}));
  // Returns a copy of the tool's entry, or null JSON for an unknown name. Looking up members of
  // null gives null, so a missing tool fails the equality checks instead of crashing the test.
  auto byName = [&](const std::string& n) {
    for (const auto& t : tools)
      if (t["name"] == n) return t;
    return json();
  };
  EXPECT_EQ(byName("restart_claude")["description"],
            "Restart Claude Code in the broadcast tmux session. The broadcast continues uninterrupted "
            "\xe2\x80\x94 only Claude is restarted with a fresh context.");
  EXPECT_EQ(byName("share_image")["inputSchema"],
            json::parse(R"({"type":"object","properties":{
              "image_path":{"type":"string","description":"Absolute path to the image file to share"},
              "caption":{"type":"string","description":"Optional caption describing the image"}},
              "required":["image_path"]})"));
  EXPECT_EQ(byName("stop_broadcast")["inputSchema"]["properties"]["conclusion"]["enum"],
            json::parse(R"(["success","failure","cancelled"])"));
  // With no required list, conclusion and any other argument of this tool may be omitted.
  EXPECT_FALSE(byName("stop_broadcast")["inputSchema"].contains("required"));
  // The raw string needs its own delimiter J because the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(byName("configure_otel")["inputSchema"],
            json::parse(R"J({"type":"object","properties":{
              "endpoint":{"type":"string","description":"OTLP HTTP endpoint host:port"},
              "insecure":{"type":"boolean","description":"Use HTTP instead of HTTPS (default: true)","default":true},
              "service_name":{"type":"string","description":"Service name for traces (default: \"orvane-cli\")"}},
              "required":["endpoint"]})J"));
  // The host is taken from the same function at run time rather than written out, so the expected
  // text follows a change of the default.
  EXPECT_EQ(byName("change_broadcast_url")["inputSchema"]["properties"]["server_host"]["description"],
            "The server host to connect to (e.g. \"" + util::DefaultServerHost() + "\" or \"localhost:3000\")");
  EXPECT_EQ(byName("select_session")["inputSchema"]["required"], json::parse(R"(["stream_id"])"));
  EXPECT_EQ(byName("debug_env")["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));

  // Every listed tool can be called: the answer is a tool result, not a
  // protocol error (no orchestrator runs here, so nothing is acted on).
  for (const auto& n : names) {
    // The tool's name serves as the request id, which ties each answer to its call. The arguments
    // are empty even where the schema requires some, so a missing argument has to be reported
    // inside a tool result. Whether that result is marked as an error is not checked.
    json a = server.Call({{"jsonrpc", "2.0"}, {"id", n}, {"method", "tools/call"},
                          {"params", {{"name", n}, {"arguments", json::object()}}}});
    EXPECT_EQ(a["id"], n);
    EXPECT_TRUE(a.contains("result") && a["result"]["content"][0]["type"] == "text") << a.dump();
  }
}

// A line far past the limit is read past without holding it, answered with
// an error, and the server goes on with the next line.
TEST(MCPProtocol, OverlongLineIsSkipped) {
  testsupport::Sandbox sb;
  MCPChild server;
  // Three MiB of padding in an otherwise valid initialize request, so its length is the one reason
  // to refuse it.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"pad":")" +
                     std::string(3u << 20, 'x') + "\"}}";
  // A pipe holds far less than this line, so the write blocks until the server has read most of
  // it. Writing from a second thread leaves this one free to read the answer, so neither side can
  // block the other.
  std::thread writer([&] { server.Send(huge); });
  auto first = server.ReadLine();
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(first.has_value());
  json got = jsonutil::Parse(*first).value_or(json());
  // The id is null although the line carried 1: the request was skipped, not parsed, so its id is
  // unknown.
  EXPECT_EQ(got["id"], nullptr) << *first;
  EXPECT_EQ(got["error"]["code"], -32600) << *first;
  // A correct answer to id 2 shows that the server found the end of the long line and did not take
  // its remainder for a new request.
  EXPECT_EQ(server.Call({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "initialize"}}), answer(2, kInitResult));

  // Just under the limit still counts as a request.
  std::string fits = R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"pad":")";
  // The 1 is the newline that Send adds and the 3 are the closing quote and two braces. The line
  // therefore comes to 1,048,576 bytes with its newline, as the assertion below confirms.
  fits += std::string((1u << 20) - 1 - fits.size() - 3, 'y') + "\"}}";
  ASSERT_EQ(fits.size() + 1, 1u << 20);
  // This line also exceeds what a pipe can hold, so it needs the same writer thread and the same
  // join before the assertions.
  std::thread writer2([&] { server.Send(fits); });
  auto second = server.ReadLine();
  writer2.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(jsonutil::Parse(*second).value_or(json()), answer(3, kInitResult));
}

TEST(MCPProtocol, EndOfInputEndsWithStatusZero) {
  testsupport::Sandbox sb;
  MCPChild server;
  // The last request needs no newline to be answered.
  ASSERT_TRUE(server.Write(R"({"jsonrpc":"2.0","id":4,"method":"initialize"})"));
  // Closing the pipe gives the server end of input, which here has to complete the unfinished line
  // as a newline would.
  server.CloseInput();
  auto line = server.ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(jsonutil::Parse(*line).value_or(json()), answer(4, kInitResult));
  // ReadLine gives nullopt both at the end of output and after the two seconds, so this rules out
  // a second answer, while Wait below confirms that the process has ended.
  EXPECT_EQ(server.ReadLine(2000), std::nullopt);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(MCPProtocol, ClosedOutputEndsTheServer) {
  testsupport::Sandbox sb;
  MCPChild server;
  // Nobody reads the answers any more: the server must not hang or crash.
  server.CloseOutputForTest();
  // The result is ignored: whether this write succeeds does not matter, only how the server ends.
  server.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // The input pipe is still open, so the server cannot be ending because of end of input; it has
  // to notice the failed write. Death by a signal such as SIGPIPE would appear as -1 here, and a
  // hang as an empty optional.
  EXPECT_EQ(server.Wait(), 0);
}

TEST(MCPProtocol, UsageErrors) {
  testsupport::Sandbox sb;
  // Covers a missing subcommand, an unknown one and one that differs in case alone, so the match
  // must be case-sensitive.
  for (std::vector<std::string> args : {std::vector<std::string>{"mcp"}, {"mcp", "start"}, {"mcp", "Serve"}}) {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Limits the run in case a wrong command line starts serving instead of exiting.
    o.timeout = std::chrono::seconds(10);
    auto r = proc::Run(o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 1) << args.back();
    EXPECT_EQ(r->err, "usage: orvane mcp serve\n") << args.back();
    // Standard output must stay empty because a client reads it as protocol lines; the usage text
    // goes to standard error.
    EXPECT_EQ(r->out, "") << args.back();
  }
}

}  // namespace
}  // namespace orvane::mcp::testing
