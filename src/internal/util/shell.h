// Building command lines that another program parses: a value as one shell
// word, and the path of the running executable for commands that run the tool
// itself (tmux windows, key bindings).
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvane::util {

// s as one word for sh: wrapped in single quotes, each single quote inside
// written as '"'"'. Blanks, quotes, dollar signs and newlines stay literal.
std::string ShellQuote(std::string_view s);

// The absolute path of the running executable. On Linux symbolic links in it
// are resolved by the kernel; elsewhere a relative start path is made
// absolute against the working directory.
errors::Result<std::string> ExecutablePath();

// The path of the program name in the directory of exe (an absolute path):
// orvane's own helper programs are installed beside it.
std::string Beside(const std::string& exe, std::string_view name);

// That path when an executable file is there, else "".
std::string ProgramBeside(const std::string& exe, std::string_view name);

}  // namespace orvane::util
