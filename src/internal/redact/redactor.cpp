// Matching. One RE2::Set pass (a DFA, no submatches) tells which patterns
// occur at all; only those run again to find where their secret part lies.
// Ordinary output costs that one pass.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "internal/redact/internal.h"
#include "internal/redact/redact.h"

namespace orvane::redact {

namespace {

// Terminal output is bytes, not necessarily UTF-8: match byte by byte.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  // The set's DFA holds every pattern at once; the default budget is small.
  o.set_max_mem(64 << 20);
  return o;
}

// How far back from the end of a text the unfinished-secret patterns look:
// more than any format's prefix and a body that has not matched yet.
constexpr size_t kOpenWindowBytes = 1024;

enum class Kind { kFormat, kPrivateKey, kExtra, kValue };

// One pattern, compiled at its first hit: the set alone decides whether it
// occurs, so a short-lived process (a hook) pays only for the set.
struct Compiled {
  Kind kind;
  std::string pattern;
  mutable int group;  // the capture group that is hidden; 0 for the whole match
  mutable std::once_flag once;
  mutable std::unique_ptr<RE2> re;

  const RE2& Get() const {
    std::call_once(once, [this] {
      re = std::make_unique<RE2>(pattern, latin1());
      if (kind == Kind::kExtra) group = re->NumberOfCapturingGroups() >= 1 ? 1 : 0;
    });
    return *re;
  }
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

struct Redactor::Impl {
  // The patterns and their set are built at the first match, not by Make:
  // building the set costs more than the rest of a hook's start, and a hook
  // for a directory with no broadcast matches nothing.
  Settings settings;
  std::once_flag builtOnce;
  bool compiled = false;  // the set compiled; else every pattern is tried alone
  std::vector<std::unique_ptr<Compiled>> patterns;  // in the order of the set's indices
  RE2::Set set{latin1(), RE2::UNANCHORED};
  // The unfinished-secret patterns (built-in formats only), compiled at their
  // first use: only streams need them, and a hook process has none.
  std::once_flag openOnce;
  std::vector<std::unique_ptr<RE2>> open;
  RE2::Set openSet{latin1(), RE2::UNANCHORED};
  std::vector<std::string> values;
  // Bytes at least one of which every match holds (empty: no such set, as
  // with the owner's own patterns). Text without any of them, like most of
  // a fast stream of plain output, needs no pass of the set at all.
  std::array<bool, 256> needs{};
  bool prefilter = false;

  // Make has parsed the owner's patterns; the built-in ones are fixed text
  // the tests compile, and a secret value is quoted.
  void add(Kind kind, const std::string& pattern, int group) {
    if (set.Add(pattern, nullptr) < 0) std::abort();
    auto c = std::make_unique<Compiled>();
    c->kind = kind;
    c->pattern = pattern;
    c->group = group;
    patterns.push_back(std::move(c));
  }

  void build() {
    std::call_once(builtOnce, [this] {
      for (const Pattern& p : BuiltinPatterns()) add(Kind::kFormat, std::string(p.full), 1);
      add(Kind::kPrivateKey, std::string(kPrivateKeyBlock.full), 1);
      for (const std::string& p : settings.extraPatterns) add(Kind::kExtra, p, 0);
      for (const std::string& v : values) add(Kind::kValue, RE2::QuoteMeta(v), 0);
      // Out of memory for the set's program: Find tries each pattern alone,
      // as when its DFA runs out.
      compiled = set.Compile();
    });
  }

  // Every match's hidden part, appended to spans.
  void collect(std::string_view text, const Compiled& c, std::vector<Span>& spans, size_t* openBlock) const {
    re2::StringPiece groups[3];
    const RE2& re = c.Get();
    const int n = c.kind == Kind::kPrivateKey ? 3 : c.group + 1;
    size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, n)) {
      const size_t mBegin = static_cast<size_t>(groups[0].data() - text.data());
      const size_t mEnd = mBegin + groups[0].size();
      const auto& g = groups[c.group];
      if (g.data() != nullptr && !g.empty()) {
        size_t b = static_cast<size_t>(g.data() - text.data());
        spans.push_back({b, b + g.size()});
      }
      if (c.kind == Kind::kPrivateKey && openBlock && groups[2].data() == nullptr && blockMayGoOn(text, mEnd))
        *openBlock = mBegin;
      pos = mEnd > mBegin ? mEnd : mBegin + 1;
    }
  }

  // After a key block without its END line: the text ends in the body or in
  // what may yet become the END line.
  void compileOpen() {
    std::call_once(openOnce, [this] {
      for (const Pattern& p : BuiltinPatterns()) {
        open.push_back(std::make_unique<RE2>(std::string(p.open), latin1()));
        // Fixed text, checked by the tests; a failure leaves the set empty.
        (void)openSet.Add(p.open, nullptr);
      }
      (void)openSet.Compile();
    });
  }

  static bool blockMayGoOn(std::string_view text, size_t end) {
    std::string_view rest = text.substr(end);
    constexpr std::string_view kEnd = "-----END";
    if (kEnd.starts_with(rest)) return true;
    return rest.starts_with(kEnd) && rest.size() < 80 && rest.find_first_of("\r\n") == std::string_view::npos;
  }
};

Redactor::Redactor(bool enabled) : enabled_(enabled), impl_(std::make_unique<Impl>()) {}
Redactor::~Redactor() = default;

errors::Result<RedactorPtr> Redactor::Make(const Settings& settings) {
  std::shared_ptr<Redactor> r(new Redactor(settings.enabled));
  Impl& im = *r->impl_;
  // Off: nothing to compile, every call passes its input on.
  if (!settings.enabled) return RedactorPtr(std::move(r));
  // A bad pattern of the owner's is an error here, not at the first match:
  // parsing alone tells, and costs little beside compiling.
  RE2::Set check(latin1(), RE2::UNANCHORED);
  for (const std::string& p : settings.extraPatterns) {
    std::string err;
    if (check.Add(p, &err) < 0) return errors::Fail("bad extra pattern \"" + p + "\"", errors::Fail(err).value());
  }
  im.settings = settings;
  for (const std::string& v : settings.secretValues)
    if (v.size() >= kMinSecretValueBytes) im.values.push_back(v);
  // Every built-in format holds one of these: the punctuation of its prefix
  // or assignment, or the letters that start AKIA.../AIza, "bearer" and a
  // JWT's "eyJ" (whose unfinished form holds nothing else).
  im.prefilter = settings.extraPatterns.empty();
  for (unsigned char c : std::string_view("-_=:.ABbJ")) im.needs[c] = true;
  for (const std::string& v : im.values) im.needs[static_cast<unsigned char>(v[0])] = true;
  return RedactorPtr(std::move(r));
}

std::vector<Span> Redactor::Find(std::string_view text, size_t* openBlock) const {
  if (openBlock) *openBlock = std::string_view::npos;
  std::vector<Span> spans;
  if (!enabled_ || text.empty()) return spans;
  if (impl_->prefilter && std::none_of(text.begin(), text.end(),
                                       [&](char c) { return impl_->needs[static_cast<unsigned char>(c)]; }))
    return spans;
  impl_->build();
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (!impl_->compiled || !impl_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
    if (impl_->compiled && info.kind == RE2::Set::kNoError) return spans;
    // The DFA ran out of memory: look for each pattern alone.
    hits.clear();
    for (size_t i = 0; i < impl_->patterns.size(); ++i) hits.push_back(static_cast<int>(i));
  }
  for (int i : hits) impl_->collect(text, *impl_->patterns[static_cast<size_t>(i)], spans, openBlock);
  return Merge(std::move(spans));
}

std::vector<Span> Merge(std::vector<Span> spans) {
  if (spans.size() < 2) return spans;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged{spans.front()};
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, spans[i].end);
    else
      merged.push_back(spans[i]);
  }
  return merged;
}

size_t Redactor::OpenTail(std::string_view text) const {
  size_t start = text.size();
  if (!enabled_ || text.empty()) return start;
  const size_t from = text.size() > kOpenWindowBytes ? text.size() - kOpenWindowBytes : 0;
  const std::string_view window = text.substr(from);
  impl_->compileOpen();
  std::vector<int> hits;
  // The unfinished forms hold the same bytes as the whole ones.
  const bool maybe = !impl_->prefilter || std::any_of(window.begin(), window.end(), [&](char c) {
    return impl_->needs[static_cast<unsigned char>(c)];
  });
  if (maybe && impl_->openSet.Match(re2::StringPiece(window.data(), window.size()), &hits)) {
    for (int i : hits) {
      re2::StringPiece g[2];
      const RE2& re = *impl_->open[static_cast<size_t>(i)];
      if (re.Match(re2::StringPiece(window.data(), window.size()), 0, window.size(), RE2::UNANCHORED, g, 2) &&
          g[1].data() != nullptr && !g[1].empty())
        start = std::min(start, from + static_cast<size_t>(g[1].data() - window.data()));
    }
  }
  // The start of a secret value: the text ends in a proper prefix of one.
  for (const std::string& v : impl_->values) {
    const size_t longest = std::min(v.size() - 1, text.size());
    for (size_t len = longest; len >= 1 && text.size() - len < start; --len) {
      if (std::string_view(v).substr(0, len) == text.substr(text.size() - len)) {
        start = text.size() - len;
        break;
      }
    }
  }
  return start;
}

std::string Mask(std::string_view text, const std::vector<Span>& spans) {
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const Span& s : spans) {
    const size_t b = std::min(s.begin, text.size()), e = std::min(s.end, text.size());
    if (b < pos) continue;
    out.append(text.substr(pos, b - pos));
    for (size_t i = b; i < e; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (isControl(c))
        out.push_back(static_cast<char>(c));
      else if (c < 0x80 || c >= 0xc0)  // one '*' per character: continuation bytes go
        out.push_back('*');
    }
    pos = e;
  }
  out.append(text.substr(pos));
  return out;
}

std::string Redactor::Text(std::string_view text) const {
  auto spans = Find(text);
  AddCount(spans.size());
  return Mask(text, spans);
}

namespace {

template <class J>
bool redactJSON(const Redactor& r, J& v) {
  bool changed = false;
  if (v.is_string()) {
    auto& s = v.template get_ref<std::string&>();
    auto spans = r.Find(s);
    if (!spans.empty()) {
      AddCount(spans.size());
      s = Mask(s, spans);
      changed = true;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_string() && !it->template get_ref<const std::string&>().empty() &&
          IsSecretName(it.key())) {
        auto& s = it->template get_ref<std::string&>();
        s = Mask(s, {{0, s.size()}});
        AddCount(1);
        changed = true;
      } else {
        changed = redactJSON(r, *it) || changed;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) changed = redactJSON(r, e) || changed;
  }
  return changed;
}

}  // namespace

void Redactor::JSONValue(jsonutil::json& value) const {
  if (enabled_) redactJSON(*this, value);
}
void Redactor::JSONValue(jsonutil::ordered_json& value) const {
  if (enabled_) redactJSON(*this, value);
}

std::string Redactor::JSON(std::string_view json) const {
  if (!enabled_) return std::string(json);
  auto j = jsonutil::ParseOrdered(json);
  if (!j) return Text(json);
  if (!redactJSON(*this, *j)) return std::string(json);
  return jsonutil::Compact(*j);
}

namespace {

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool sameLetters(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

}  // namespace

// kSecretNamePattern in plain code, which every command runs over every
// variable of the environment at its start, where compiling the pattern cost
// more than the rest of a hook's start: words of ASCII letters and digits
// joined by single "_", "." or "-", whose last word says secret or is "key"
// after another word.
bool IsSecretName(std::string_view name) {
  size_t start = 0;      // of the last word
  bool several = false;  // more than one word
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '.' || c == '-') {
      if (i == start) return false;  // an empty word
      start = i + 1;
      several = true;
    } else if (!asciiAlnum(c)) {
      return false;
    }
  }
  const std::string_view last = name.substr(start);
  if (last.empty()) return false;
  auto endsWith = [&](std::string_view w) {
    return last.size() >= w.size() && sameLetters(last.substr(last.size() - w.size()), w);
  };
  for (std::string_view w : {"secrets", "password", "passwd", "pass", "apikey", "accesskey", "secretkey",
                             "privatekey", "credential", "credentials"})
    if (sameLetters(last, w)) return true;
  return endsWith("token") || endsWith("secret") || (several && sameLetters(last, "key"));
}

}  // namespace orvane::redact
