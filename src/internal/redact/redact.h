// Redaction of the owner's secrets in everything orvane sends to the server:
// terminal output, screen snapshots, metadata and transcript lines.
//
// A secret is replaced by as many '*' as it has characters (code points), so
// a viewer's screen keeps its layout and JSON stays valid. What counts as a
// secret: the well-known credential formats, assignments whose name says
// secret, the values of the owner's own secret-named environment variables,
// and the owner's extra patterns. A format's public prefix ("ghp_", "sk-ant-",
// "-----BEGIN RSA PRIVATE KEY-----", a variable's name) stays visible: it
// tells the viewer what was hidden and is no secret itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace orvane::redact {

// A value of a secret-named variable is redacted wherever it appears once it
// is at least this long; shorter ones would hide ordinary text.
inline constexpr size_t kMinSecretValueBytes = 8;

struct Settings {
  bool enabled = true;
  // The owner's own patterns (RE2 syntax): the first capture group is
  // redacted, or the whole match when there is none.
  std::vector<std::string> extraPatterns;
  // Literal values redacted wherever they appear.
  std::vector<std::string> secretValues;
};

// The one place that reads ORVANE_REDACT, ORVANE_REDACT_EXTRA (and the file
// it names) and the owner's secret-named variables, from environ given as
// NAME=value entries.
errors::Result<Settings> SettingsFromEnvironment(const std::vector<std::string>& environ);

// Whether a variable or JSON key name says its value is secret (GITHUB_TOKEN,
// aws_secret_access_key, DB_PASSWORD, ...).
bool IsSecretName(std::string_view name);

// Half-open byte range [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// The compiled patterns; immutable once made, shared by any number of threads.
class Redactor {
 public:
  static errors::Result<std::shared_ptr<const Redactor>> Make(const Settings& settings);
  ~Redactor();
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  bool Enabled() const { return enabled_; }

  // text with every secret's characters replaced by '*'.
  std::string Text(std::string_view text) const;
  // A JSON document with the secrets inside its string values redacted (a
  // string under a secret-named key whole); keys and structure are kept.
  // Text that is not JSON is redacted as text.
  std::string JSON(std::string_view json) const;
  void JSONValue(jsonutil::json& value) const;
  void JSONValue(jsonutil::ordered_json& value) const;

  // --- for the stream redactor ---

  // The secret spans of text, merged and sorted. openBlock (when given) is
  // set to where a private key block starts whose END line has not come yet
  // and may still come after text, else npos.
  std::vector<Span> Find(std::string_view text, size_t* openBlock = nullptr) const;
  // Where the last part of text that could still become a secret starts (a
  // format's prefix seen, its body incomplete; the start of a secret value),
  // or text.size() when nothing there could.
  size_t OpenTail(std::string_view text) const;

  struct Impl;

 private:
  explicit Redactor(bool enabled);
  bool enabled_;
  std::unique_ptr<Impl> impl_;
};
using RedactorPtr = std::shared_ptr<const Redactor>;

// Replaces the characters of text inside the (sorted, disjoint) spans by '*':
// one '*' per code point; control characters (line ends) are kept.
std::string Mask(std::string_view text, const std::vector<Span>& spans);

// --- process-wide state ---

// Builds the redactor from environ (see SettingsFromEnvironment) and makes it
// the process's. An error (an unreadable extra file, a bad pattern) names its
// cause; the previous redactor stays.
errors::Status Init(const std::vector<std::string>& environ);
void Install(RedactorPtr r);
// The process's redactor: the installed one, else the built-in patterns.
RedactorPtr Active();

// Shorthands for Active()->Text / JSON.
std::string Text(std::string_view text);
std::string JSON(std::string_view json);

// Secrets redacted by this process so far (thread-safe).
uint64_t Count();
void AddCount(uint64_t n);

// --- terminal output ---

// The longest a stream redactor keeps a tail back waiting for the next frame.
inline constexpr std::chrono::milliseconds kHoldBound{4};

// Redacts a stream of terminal output frames. Escape sequences stay intact,
// also inside a secret (it is matched on the text with them taken out), and
// each secret character becomes one '*'. A frame's tail that could begin a
// secret is held back until the next frame shows whether it does; the
// caller sends it with Flush at most kHoldBound after the last Feed when no
// frame comes. Total output is never longer than total input. One owner.
class Stream {
 public:
  explicit Stream(RedactorPtr r);
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // What may go out now of what came before plus frame.
  std::string Feed(std::string_view frame);
  // The held tail, redacted as far as can be told (an unfinished secret is
  // hidden as far as it goes).
  std::string Flush();
  bool Holding() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace orvane::redact
