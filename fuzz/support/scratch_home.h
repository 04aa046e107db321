// A private home for the fuzz targets that read the tool's files: ORVANE_HOME
// and HOME point into a fresh directory under TMPDIR (scripts/fuzz gives each
// run a scratch TMPDIR of its own), never the user's; removed when the run ends.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"

namespace orvane::fuzz {

inline std::string& scratchRoot() {
  static std::string root;
  return root;
}

// Removes the private home when the run ends (also when TMPDIR was not a
// scratch directory of its own).
inline void removeScratchRoot() {
  nftw(
      scratchRoot().c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return (void)remove(path), 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// <home>/.orvane, created once.
inline const std::string& ScratchOrvaneDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    scratchRoot() = tmpl;
    std::atexit(removeScratchRoot);
    setenv("HOME", tmpl.c_str(), 1);
    setenv("ORVANE_HOME", tmpl.c_str(), 1);
    config::Load();
    std::string d = tmpl + "/.orvane";
    if (mkdir(d.c_str(), 0700) != 0 || mkdir((d + "/sessions").c_str(), 0755) != 0) std::abort();
    return d;
  }();
  return dir;
}

inline void WriteWhole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace orvane::fuzz
