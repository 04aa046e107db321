// The MCP server's standard input: any bytes, read line by line and answered
// as JSON-RPC. Every answer is one line of a JSON-RPC 2.0 response, and no
// line earns more than one. The tools reach only a private home with no
// orchestrator running.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz/support/scratch_home.h"
#include "internal/mcp/serve.h"
#include "jsonutil/jsonutil.h"

namespace {

int memfd(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)orvane::fuzz::ScratchOrvaneDir();
  unsetenv("ORVANE_STREAM_ID");
  // Whatever a tool would post goes to a closed port on this machine.
  setenv("DEDEZUDU_SERVER", "127.0.0.1:9", 1);
  unsetenv("TOLVERN_SERVER");
  unsetenv("DEDEZUDU_AUTO_GIT");
  // No tool starts a program (git) here: each input would wait for it.
  setenv("PATH", "/nonexistent", 1);
  orvane::config::Load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int in = memfd("mcp-in"), out = memfd("mcp-out");
  if (ftruncate(in, 0) != 0 || ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0) std::abort();
  if (size > 0 && pwrite(in, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  if (lseek(in, 0, SEEK_SET) != 0) std::abort();
  orvane::mcp::HandleMCPServe(in, out);

  off_t n = lseek(out, 0, SEEK_END);
  std::string answers(static_cast<size_t>(n), '\0');
  if (n > 0 && pread(out, answers.data(), answers.size(), 0) != n) std::abort();
  size_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  size_t count = 0;
  for (size_t at = 0; at < answers.size();) {
    size_t nl = answers.find('\n', at);
    if (nl == std::string::npos) std::abort();  // every answer ends its line
    auto j = orvane::jsonutil::Parse(std::string_view(answers).substr(at, nl - at));
    if (!j || !j->is_object() || orvane::jsonutil::String(*j, "jsonrpc") != "2.0") std::abort();
    if (j->contains("result") == j->contains("error")) std::abort();
    ++count;
    at = nl + 1;
  }
  if (count > lines) std::abort();
  return 0;
}
