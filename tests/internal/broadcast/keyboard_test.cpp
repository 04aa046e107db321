/*
 * Feeds keyboard messages to the relay's functions and reads back, from a tmux session, the bytes
 * that reached its windows. handleKeyboardInput takes a message from payload to keystrokes in one
 * call, while keyboardCommand turns it into a KeyCommand that typeKeys sends later together with
 * others. A message may type only when its pinHash equals the expected hash, which expectedPinHash
 * derives from the environment. The windows' input files are shared by the cases of a test, so
 * they have to be emptied in between.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "fake_server.h"
#include "internal/broadcast/internal.h"
#include "internal/protocol/limits.h"
#include "support/sandbox.h"

namespace orvane::broadcast {
namespace {

using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::Tmux;
using testsupport::WaitFor;

const std::string kPin = "4711";

// An empty paneId leaves the key out altogether, which makes the relay fall back to the default
// window its caller names. An empty pinHash is still written, so the case of an empty hash reaches
// the comparison.
std::string msg(const std::string& type, const std::string& field, const std::string& value,
                const std::string& pinHash, const std::string& paneId = "") {
  jsonutil::json j = {{"type", type}, {field, value}, {"pinHash", pinHash}};
  if (!paneId.empty()) j["paneId"] = paneId;
  return j.dump();
}

// Session orvane-s1 with windows main and pane2, each a raw terminal whose
// input cat writes to a file, so exactly what tmux typed can be read back.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = std::make_unique<Tmux>(sb_);
    // main has to come first: its command creates the session that new-window then adds pane2 to.
    for (const char* w : {"main", "pane2"}) {
      std::string file = sb_.Path(std::string(w) + ".in");
      // Raw mode lets Enter arrive as \r and C-c as the byte 3 instead of a newline and an
      // interrupt. The file is opened for appending, so after a truncate to 0 cat writes at the
      // new end; a plain > would keep its old offset and leave a gap of zero bytes.
      std::string cmd = "stty raw -echo && exec cat >> '" + file + "'";
      if (std::string(w) == "main")
        tmux_->Run({"new-session", "-d", "-s", "orvane-s1", "-n", w, "-x", "80", "-y", "24", "sh", "-c", cmd});
      else
        tmux_->Run({"new-window", "-d", "-t", "orvane-s1", "-n", w, "sh", "-c", cmd});
      // The shell opens the file only after stty has succeeded, so once it exists the terminal is
      // raw and keys can be typed.
      ASSERT_TRUE(WaitFor([&] { return FileExists(file); }));
    }
    hash_ = SHA256Hex(kPin);
  }
  static bool FileExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  // What window w received, after a marker typed straight with tmux has
  // arrived (tmux handles commands in order, so whatever the relay typed is
  // in the file before the marker).
  std::string Received(const std::string& w) {
    tmux_->Run({"send-keys", "-t", "orvane-s1:" + w + ".0", "-l", "--", "<END>"});
    std::string file = sb_.Path(w + ".in");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(WaitFor([&] {
      std::string s = ReadFile(file);
      return s.size() >= 5 && s.compare(s.size() - 5, 5, "<END>") == 0;
    }));
    std::string s = ReadFile(file);
    return s.substr(0, s.size() - 5);
  }

  Sandbox sb_;
  // Declared after sb_, so it is destroyed first, while the sandbox it was built from still
  // exists.
  std::unique_ptr<Tmux> tmux_;
  std::string hash_;
};

TEST_F(KeyboardTest, Table) {
  // The limit is inclusive and counts bytes. One byte more drops the whole text instead of
  // shortening it, so that case expects nothing typed.
  constexpr size_t kLongest = protocol::kMaxKeyboardTextBytes;
  std::string upper = hash_;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* name;
    std::string payload;
    std::string expected;  // the configured hash ("" = no PIN)
    // True means the message was taken as keyboard input, even if it was then refused: C-b gives
    // true with nothing typed. False means it is not a keyboard message and belongs to ttyd, as
    // with the type "Input".
    bool handled;
    std::string typedMain;
    std::string typedPane2;
  } cases[] = {
      {"input typed literally", msg("input", "data", "ls -la; C-c Enter", hash_), hash_, true, "ls -la; C-c Enter", ""},
      // tmux would read a final ";" as the end of its command.
      {"input ending in ;", msg("input", "data", "a;", hash_), hash_, true, "a;", ""},
      {"input of ; alone", msg("input", "data", ";", hash_), hash_, true, ";", ""},
      {"input ending in \\;", msg("input", "data", "b\\;", hash_), hash_, true, "b\\;", ""},
      {"wrong hash", msg("input", "data", "nope", SHA256Hex("0000")), hash_, true, "", ""},
      {"hash in upper case", msg("input", "data", "nope", upper), hash_, true, "", ""},
      {"no pin configured", msg("input", "data", "nope", hash_), "", true, "", ""},
      {"no pin configured, empty hash", msg("input", "data", "nope", ""), "", true, "", ""},
      {"the longest text typed", msg("input", "data", std::string(kLongest, 'x'), hash_), hash_, true,
       std::string(kLongest, 'x'), ""},
      {"a byte more dropped", msg("input", "data", std::string(kLongest + 1, 'y'), hash_), hash_, true, "", ""},
      {"empty input dropped", msg("input", "data", "", hash_), hash_, true, "", ""},
      {"BSpace sent as key", msg("special-key", "key", "BSpace", hash_), hash_, true, "\x7f", ""},
      {"Enter sent as key", msg("special-key", "key", "Enter", hash_), hash_, true, "\r", ""},
      {"C-c sent as key", msg("special-key", "key", "C-c", hash_), hash_, true, "\x03", ""},
      {"C-b dropped", msg("special-key", "key", "C-b", hash_), hash_, true, "", ""},
      {"key list is exact", msg("special-key", "key", "enter", hash_), hash_, true, "", ""},
      {"paneId targets pane2", msg("input", "data", "to-two", hash_, "pane2"), hash_, true, "", "to-two"},
      {"paneId of no agent window", msg("input", "data", "x", hash_, "info"), hash_, true, "", ""},
      {"paneId with a target inside", msg("input", "data", "x", hash_, "pane2.1"), hash_, true, "", ""},
      {"capitalised type goes to ttyd", msg("Input", "data", "x", hash_), hash_, false, "", ""},
      {"other type goes to ttyd", R"({"type":"resize","data":"x"})", hash_, false, "", ""},
      {"not JSON goes to ttyd", R"(1{"columns":100,"rows":30})", hash_, false, "", ""},
      {"JSON array goes to ttyd", R"(["input"])", hash_, false, "", ""},
      {"data of wrong type goes to ttyd", R"({"type":"input","data":5})", hash_, false, "", ""},
  };
  // Both windows are read in each case, so text that lands in the wrong one is noticed. Reading
  // also leaves the <END> marker in the files, and the truncation removes it along with the typed
  // text.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handleKeyboardInput(c.payload, c.expected, "orvane-s1", "main"), c.handled);
    EXPECT_EQ(Received("main"), c.typedMain);
    EXPECT_EQ(Received("pane2"), c.typedPane2);
    // Start every case with empty files.
    for (const char* w : {"main", "pane2"}) truncate(sb_.Path(std::string(w) + ".in").c_str(), 0);
  }
}

// A batch is typed in order by one tmux call; refused messages in it type
// nothing and do not break the commands around them.
TEST_F(KeyboardTest, BatchTypedInOrder) {
  std::vector<KeyCommand> batch;
  for (const std::string& payload :
       {msg("input", "data", "echo hi;", hash_), msg("special-key", "key", "Enter", hash_),
        msg("special-key", "key", "C-b", hash_), msg("input", "data", "two", hash_, "pane2"),
        msg("input", "data", "x", SHA256Hex("0000")), msg("special-key", "key", "Tab", hash_)}) {
    // A refused message still yields a command, one that types nothing; an empty optional is kept
    // for payloads that are not keyboard messages at all.
    auto command = keyboardCommand(payload, hash_, "orvane-s1", "main");
    ASSERT_TRUE(command.has_value()) << payload;
    batch.push_back(*command);
  }
  EXPECT_FALSE(keyboardCommand(R"({"type":"resize"})", hash_, "orvane-s1", "main").has_value());
  typeKeys(batch);
  // main gets "echo hi;", then \r for Enter and \t for Tab; C-b and the wrong hash add nothing,
  // and "two" goes to pane2. The text ending in ; is placed first, since a ; that tmux took as a
  // separator would upset the commands after it.
  EXPECT_EQ(Received("main"), "echo hi;\r\t");
  EXPECT_EQ(Received("pane2"), "two");
}

// The variable is read anew on each call. Unset and empty both give "", not the hash of an empty
// text, and the table above shows that "" refuses input.
TEST(PinHash, FromEnvironment) {
  Sandbox sb;
  testsupport::SetEnv("ORVANE_KEYBOARD_PIN", std::nullopt);
  EXPECT_EQ(expectedPinHash(), "");
  testsupport::SetEnv("ORVANE_KEYBOARD_PIN", "");
  EXPECT_EQ(expectedPinHash(), "");
  testsupport::SetEnv("ORVANE_KEYBOARD_PIN", "1234");
  // A literal digest checks the hashing itself, which the cases above cannot do because they take
  // both sides from SHA256Hex.
  EXPECT_EQ(expectedPinHash(), "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4");
  testsupport::SetEnv("ORVANE_KEYBOARD_PIN", std::nullopt);
}

}  // namespace
}  // namespace orvane::broadcast
