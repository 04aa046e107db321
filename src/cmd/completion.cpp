// `orvane completion bash|zsh`: a completion script for the shell, built from
// the command table so that a new command completes without a second list.
#include <cstdio>
#include <string>

#include "cmd/execute.h"

namespace orvane::cmd {
namespace {

constexpr char kOrchestratorOptions[] = "--stream-id --resume --help --version";
constexpr char kSyncOptions[] = "--stream-id --all --help";
constexpr char kFKeyBarOptions[] = "--info --help-screen --stream-id";

// The words a person types: commands with a usage line.
std::string commandWords() {
  std::string out;
  for (const Command& c : Commands()) {
    if (!c.usage) continue;
    if (!out.empty()) out += ' ';
    out += c.word;
  }
  return out;
}

std::string bashScript() {
  const std::string words = commandWords();
  return "# orvane completion for bash: eval \"$(orvane completion bash)\"\n"
         "_orvane() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n"
         "    --stream-id|--resume) return 0 ;;\n"
         "  esac\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"" + words + " " + kOrchestratorOptions + "\" -- \"$cur\"))\n"
         "    return 0\n"
         "  fi\n"
         "  case ${COMP_WORDS[1]} in\n"
         "    help) [ \"$COMP_CWORD\" -eq 2 ] && COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\")) ;;\n"
         "    completion) [ \"$COMP_CWORD\" -eq 2 ] && COMPREPLY=($(compgen -W \"bash zsh\" -- \"$cur\")) ;;\n"
         "    mcp) [ \"$COMP_CWORD\" -eq 2 ] && COMPREPLY=($(compgen -W \"serve\" -- \"$cur\")) ;;\n"
         "    fkeybar) COMPREPLY=($(compgen -W \"" + kFKeyBarOptions + "\" -- \"$cur\")) ;;\n"
         "    sync)\n"
         "      if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"" + kSyncOptions + "\" -- \"$cur\"))\n"
         "      else\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "      fi ;;\n"
         "    --stream-id|--resume) COMPREPLY=($(compgen -W \"" + kOrchestratorOptions + "\" -- \"$cur\")) ;;\n"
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
      out += "'\\''";
      continue;
    }
    out += *p;
  }
  return out;
}

std::string zshScript() {
  std::string described;
  for (const Command& c : Commands()) {
    if (!c.usage) continue;
    described += std::string("    '") + c.word + ":" + zshDescription(c.summary) + "'\n";
  }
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
         "  case $words[2] in\n"
         "    help) (( CURRENT == 3 )) && _describe -t commands 'orvane command' commands ;;\n"
         "    completion) (( CURRENT == 3 )) && compadd bash zsh ;;\n"
         "    mcp) (( CURRENT == 3 )) && compadd serve ;;\n"
         "    fkeybar) compadd -- " + kFKeyBarOptions + " ;;\n"
         "    sync) _arguments '--stream-id[stream to upload to]:stream id:' '--all[every transcript of the project]' "
         "'*:transcript:_files -g \"*.jsonl\"' ;;\n"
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
  std::fputs("usage: orvane completion bash|zsh\n", stderr);
  return 2;
}

}  // namespace orvane::cmd
