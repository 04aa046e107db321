// Which screen an `orvane fkeybar ...` process runs.
#pragma once

#include <string>
#include <vector>

namespace orvane::fkeybar {

enum class Screen { kBar, kInfo, kHelp };

struct Mode {
  Screen screen = Screen::kBar;
  std::string streamID;
};

// Reads the arguments after the subcommand word: "--info" or "--menu" pick
// the info screen, "--help-screen" the help screen (it wins over info),
// "--stream-id" takes the next argument (ignored as the last one); anything
// else is ignored. Matching is exact.
Mode SelectMode(const std::vector<std::string>& args);

}  // namespace orvane::fkeybar
