// Disks that fill up, for the store's tests: a SQLite VFS over the default
// one whose writes fail with SQLITE_FULL while told to, and a real tmpfs
// (root only) that a filler file fills to the last block.
#pragma once

#include <memory>
#include <string>

#include "errors/errors.h"

namespace orvane::serve {

// The VFS registers itself on the first call to Name().
namespace fullvfs {
// The VFS's name, for StoreOptions::vfs.
const char* Name();
// While full, every write through the VFS fails with SQLITE_FULL.
void SetFull(bool full);
}  // namespace fullvfs

class Tmpfs {
 public:
  // Mounts a tmpfs of the given size on dir (created); root only.
  static errors::Result<std::unique_ptr<Tmpfs>> Mount(const std::string& dir, size_t bytes);
  ~Tmpfs();  // Free(), then unmounts
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  // A filler file takes every free block.
  errors::Status Fill();
  // Deletes the filler.
  void Free();

 private:
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace orvane::serve
