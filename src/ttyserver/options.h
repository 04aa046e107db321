// The command line of orvane-ttyd: the subset of ttyd's that the tool uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace orvane::ttyserver {

inline constexpr uint16_t kDefaultPort = 7681;  // ttyd's

struct Options {
  uint16_t port = kDefaultPort;  // 0 picks a free port
  std::string address = "127.0.0.1";
  std::vector<std::string> command;  // the program and its arguments
};

// args excludes the program name. Options end at the first word that is not
// one (or at "--"); the rest is the command.
errors::Result<Options> ParseOptions(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace orvane::ttyserver
