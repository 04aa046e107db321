// `orvane completion bash|zsh`: a completion script for the shell, built from
// the command table so that a new command, or a new option in a command's
// usage line, completes without a second list: each command's options, the
// values they take and its other words are read from that line.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/execute.h"

namespace orvane::cmd {
namespace {

// These belong to orvane run without a command word, so they have no usage line to be read from.
// Both scripts offer them in first position beside the command words; an option added to the
// orchestrator has to be added here too.
constexpr char kOrchestratorOptions[] = "--stream-id --resume --help --version";

// What a usage line says a command takes after its word.
struct Grammar {
  std::vector<std::string> options;    // "--listen", ...; --help is added
  // An option listed here or in valued is in options as well: options says what may be typed,
  // these two say what follows it.
  std::vector<std::string> dirValues;  // options whose value is a directory
  std::vector<std::string> valued;     // options taking another kind of value
  std::vector<std::string> words;      // fixed words in first position ("bash", "zsh")
  bool commands = false;               // a command word in first position
  bool files = false;                  // file names anywhere
  std::string fileSuffix;              // ".jsonl" of FILE.jsonl
};

// Usage lines write a value to be filled in with a capital first letter (ID, HOST:PORT) and a word
// to be typed as it stands in lower case (bash).
bool placeholder(const std::string& t) {
  return !t.empty() && std::isupper(static_cast<unsigned char>(t[0]));
}

// Brackets, bars and white space all separate, so which words were optional or alternatives is
// lost. "[--allow-host NAME]..." gives "--allow-host" and "NAME". The added space flushes the last
// word.
std::vector<std::string> tokens(const std::string& usage) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : usage + " ") {
    if (c == '[' || c == ']' || c == '|' || std::isspace(static_cast<unsigned char>(c))) {
      while (cur.ends_with(".")) cur.pop_back();  // "NAME]..."
      // Neighbouring separators leave nothing between them, and a "..." after a bracket has just
      // been stripped to nothing.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Needs a command whose usage is not null, since it becomes a std::string; the callers skip the
// other rows.
Grammar grammarOf(const Command& c) {
  Grammar g;
  const std::vector<std::string> t = tokens(c.usage);
  // "orvane WORD ...": the rest is the command's.
  for (size_t i = 2; i < t.size(); ++i) {
    if (t[i].starts_with("--")) {
      g.options.push_back(t[i]);
      // A capitalised token right after an option is taken as its value, whatever brackets or bars
      // stood between. "[FILE.jsonl | --all]" reads as a file and an option, but "[--all |
      // FILE.jsonl]" would make the file the value of --all.
      if (i + 1 < t.size() && placeholder(t[i + 1])) {
        (t[i + 1] == "DIR" ? g.dirValues : g.valued).push_back(t[i]);
        ++i;
      }
    } else if (t[i] == "COMMAND") {
      // COMMAND and FILE are capitalised too, so both are tested before the general placeholder
      // case, which drops the likes of EVENT.
      g.commands = true;
    } else if (t[i].starts_with("FILE")) {
      g.files = true;
      // "FILE.jsonl" leaves ".jsonl"; a bare FILE leaves an empty suffix, which zshCase takes as
      // any file.
      g.fileSuffix = t[i].substr(4);
    } else if (!placeholder(t[i])) {
      g.words.push_back(t[i]);
    }
  }
  // Execute answers --help for each command that has a usage line, though the lines don't mention
  // it. It also keeps options from being empty.
  g.options.push_back("--help");
  return g;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// The words a person types: commands with a usage line.
std::string commandWords() {
  std::vector<std::string> words;
  for (const Command& c : Commands())
    if (c.usage) words.emplace_back(c.word);
  return joined(words, " ");
}

// Writes one branch of the script's case. A value position is settled first and returns, so that
// options are not offered where a directory or an ID belongs; for a valued option COMPREPLY simply
// stays empty.
std::string bashCase(const Command& c, const std::string& commands) {
  const Grammar g = grammarOf(c);
  std::string out = std::string("    ") + c.word + ")\n";
  if (!g.dirValues.empty() || !g.valued.empty()) {
    out += "      case $prev in\n";
    if (!g.dirValues.empty())
      out += "        " + joined(g.dirValues, "|") + ") COMPREPLY=($(compgen -d -- \"$cur\")); return 0 ;;\n";
    if (!g.valued.empty()) out += "        " + joined(g.valued, "|") + ") return 0 ;;\n";
    out += "      esac\n";
  }
  std::string other;
  // Word 0 is orvane and word 1 the command, so 2 is the first argument. Only one kind is offered:
  // command words before fixed words before files.
  if (g.commands) other = "[ \"$COMP_CWORD\" -eq 2 ] && COMPREPLY=($(compgen -W \"" + commands + "\" -- \"$cur\"))";
  else if (!g.words.empty())
    other = "[ \"$COMP_CWORD\" -eq 2 ] && COMPREPLY=($(compgen -W \"" + joined(g.words, " ") + "\" -- \"$cur\"))";
  else if (g.files) other = "COMPREPLY=($(compgen -f -- \"$cur\"))";
  const std::string options = "COMPREPLY=($(compgen -W \"" + joined(g.options, " ") + "\" -- \"$cur\"))";
  // With nothing else to offer, the options appear even before a dash is typed; otherwise they
  // wait for one.
  if (other.empty()) return out + "      " + options + " ;;\n";
  return out + "      if [[ $cur == -* ]]; then\n        " + options + "\n      else\n        " + other +
         "\n      fi ;;\n";
}

std::string bashScript() {
  const std::string words = commandWords();
  std::string cases;
  for (const Command& c : Commands())
    if (c.usage) cases += bashCase(c, words);
  // COMPREPLY is cleared before anything else because the branches that return early rely on it
  // being empty. The last branch serves a line that starts with an orchestrator option instead of
  // a command.
  return "# orvane completion for bash: eval \"$(orvane completion bash)\"\n"
         "_orvane() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"" + words + " " + kOrchestratorOptions + "\" -- \"$cur\"))\n"
         "    return 0\n"
         "  fi\n"
         "  case ${COMP_WORDS[1]} in\n" + cases +
         "    --stream-id|--resume)\n"
         "      case $prev in --stream-id|--resume) return 0 ;; esac\n"
         "      COMPREPLY=($(compgen -W \"" + kOrchestratorOptions + "\" -- \"$cur\")) ;;\n"
         "  esac\n"
         "  return 0\n"
         "}\n"
         "complete -F _orvane orvane\n";
}

// A zsh description: ":" separates the word from it, so it is escaped.
std::string zshDescription(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p) {
    if (*p == ':' || *p == '\\') out += '\\';
    if (*p == '\'') {
      // The text lands inside single quotes, where a quote can't be escaped: this closes the
      // string, adds a quoted quote and opens it again.
      out += "'\\''";
      continue;
    }
    out += *p;
  }
  return out;
}

// The counterpart of bashCase. zsh counts words from 1, so the first argument is CURRENT 3 where
// bash has COMP_CWORD 2.
std::string zshCase(const Command& c) {
  const Grammar g = grammarOf(c);
  std::string out = std::string("    ") + c.word + ")\n";
  if (!g.dirValues.empty() || !g.valued.empty()) {
    out += "      case $words[CURRENT-1] in\n";
    if (!g.dirValues.empty()) out += "        " + joined(g.dirValues, "|") + ") _files -/; return ;;\n";
    if (!g.valued.empty()) out += "        " + joined(g.valued, "|") + ") return ;;\n";
    out += "      esac\n";
  }
  std::string other;
  // Here commands is the array that zshScript declares at the top of the function, so the two
  // names must agree.
  if (g.commands) other = "(( CURRENT == 3 )) && _describe -t commands 'orvane command' commands";
  else if (!g.words.empty()) other = "(( CURRENT == 3 )) && compadd -- " + joined(g.words, " ");
  else if (g.files) other = g.fileSuffix.empty() ? "_files" : "_files -g '*" + g.fileSuffix + "'";
  const std::string options = "compadd -- " + joined(g.options, " ");
  if (other.empty()) return out + "      " + options + " ;;\n";
  return out + "      if [[ $PREFIX == -* ]]; then " + options + "; else " + other + "; fi ;;\n";
}

std::string zshScript() {
  std::string described, cases;
  for (const Command& c : Commands()) {
    if (!c.usage) continue;
    described += std::string("    '") + c.word + ":" + zshDescription(c.summary) + "'\n";
    cases += zshCase(c);
  }
  // "#compdef orvane" must stay the first line for zsh to load the script from its function path.
  // The test at the end skips the registration when compinit has not yet defined compdef.
  return "#compdef orvane\n"
         "# orvane completion for zsh: eval \"$(orvane completion zsh)\" after compinit\n"
         "_orvane() {\n"
         "  local -a commands\n"
         "  commands=(\n" + described +
         "  )\n"
         "  if (( CURRENT == 2 )); then\n"
         "    _describe -t commands 'orvane command' commands\n"
         "    compadd -- " + kOrchestratorOptions + "\n"
         "    return\n"
         "  fi\n"
         "  case $words[2] in\n" + cases +
         "  esac\n"
         "}\n"
         "if (( $+functions[compdef] )); then compdef _orvane orvane; fi\n";
}

}  // namespace

int RunCompletion(const Args& args) {
  if (args.size() == 1 && args[0] == "bash") {
    std::fputs(bashScript().c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "zsh") {
    std::fputs(zshScript().c_str(), stdout);
    return 0;
  }
  // Goes to stderr, so that a shell evaluating the output is not handed the usage text as a
  // script.
  std::fputs("usage: orvane completion bash|zsh\n", stderr);
  return 2;
}

}  // namespace orvane::cmd
