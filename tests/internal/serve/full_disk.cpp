#include "full_disk.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "internal/util/util.h"

namespace orvane::serve {
namespace fullvfs {
namespace {

std::atomic<bool> g_full{false};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// Our file is a header pointing at the default VFS's file, which follows it
// in the memory SQLite gives us (szOsFile covers both).
struct File {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods* io(sqlite3_file* f) { return real(f)->pMethods; }

int xClose(sqlite3_file* f) { return io(f)->xClose(real(f)); }
int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return io(f)->xRead(real(f), buf, n, off); }
int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (g_full) return SQLITE_FULL;
  return io(f)->xWrite(real(f), buf, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) { return io(f)->xTruncate(real(f), size); }
int xSync(sqlite3_file* f, int flags) { return io(f)->xSync(real(f), flags); }
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return io(f)->xFileSize(real(f), size); }
int xLock(sqlite3_file* f, int lock) { return io(f)->xLock(real(f), lock); }
int xUnlock(sqlite3_file* f, int lock) { return io(f)->xUnlock(real(f), lock); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return io(f)->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) { return io(f)->xFileControl(real(f), op, arg); }
int xSectorSize(sqlite3_file* f) { return io(f)->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return io(f)->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return io(f)->xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) { return io(f)->xShmLock(real(f), offset, n, flags); }
void xShmBarrier(sqlite3_file* f) { io(f)->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return io(f)->xShmUnmap(real(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return io(f)->xFetch(real(f), off, n, out); }
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return io(f)->xUnfetch(real(f), off, p); }

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->real->pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // SQLite closes a file only when its methods are set.
  file->base.pMethods = file->real->pMethods ? &g_methods : nullptr;
  return rc;
}
int xDelete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void xDlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void xDlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int xSleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int xCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

bool install() {
  g_real = sqlite3_vfs_find(nullptr);
  if (!g_real) return false;
  g_methods = {.iVersion = 3,
               .xClose = xClose,
               .xRead = xRead,
               .xWrite = xWrite,
               .xTruncate = xTruncate,
               .xSync = xSync,
               .xFileSize = xFileSize,
               .xLock = xLock,
               .xUnlock = xUnlock,
               .xCheckReservedLock = xCheckReservedLock,
               .xFileControl = xFileControl,
               .xSectorSize = xSectorSize,
               .xDeviceCharacteristics = xDeviceCharacteristics,
               .xShmMap = xShmMap,
               .xShmLock = xShmLock,
               .xShmBarrier = xShmBarrier,
               .xShmUnmap = xShmUnmap,
               .xFetch = xFetch,
               .xUnfetch = xUnfetch};
  g_vfs = {};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "orvane-full";
  g_vfs.xOpen = xOpen;
  g_vfs.xDelete = xDelete;
  g_vfs.xAccess = xAccess;
  g_vfs.xFullPathname = xFullPathname;
  g_vfs.xDlOpen = xDlOpen;
  g_vfs.xDlError = xDlError;
  g_vfs.xDlSym = xDlSym;
  g_vfs.xDlClose = xDlClose;
  g_vfs.xRandomness = xRandomness;
  g_vfs.xSleep = xSleep;
  g_vfs.xCurrentTime = xCurrentTime;
  g_vfs.xGetLastError = xGetLastError;
  g_vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

}  // namespace

const char* Name() {
  static const bool installed = install();
  return installed ? g_vfs.zName : "orvane-full-not-registered";
}

void SetFull(bool full) { g_full = full; }

}  // namespace fullvfs

errors::Result<std::unique_ptr<Tmpfs>> Tmpfs::Mount(const std::string& dir, size_t bytes) {
  if (auto st = util::MakeDirs(dir, 0700); !st) return tl::unexpected(st.error());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return errors::Fail("cannot mount a tmpfs on " + dir + ": " + errors::Errno(errno));
  return std::unique_ptr<Tmpfs>(new Tmpfs(dir));
}

Tmpfs::~Tmpfs() {
  Free();
  // Detached at once even if a file in it is still open.
  umount2(dir_.c_str(), MNT_DETACH);
}

errors::Status Tmpfs::Fill() {
  const std::string path = dir_ + "/filler";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail("cannot create " + path + ": " + errors::Errno(errno));
  // Big writes first, then ever smaller ones for the last partial blocks.
  std::vector<char> block(size_t{1} << 16, 'f');
  for (size_t n = block.size(); n > 0; n /= 2) {
    for (;;) {
      ssize_t w = write(fd, block.data(), n);
      if (w > 0) continue;
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != ENOSPC) {
        int err = errno;
        close(fd);
        return errors::Fail("cannot fill " + path + ": " + errors::Errno(err));
      }
      break;
    }
  }
  close(fd);
  return {};
}

void Tmpfs::Free() { unlink((dir_ + "/filler").c_str()); }

}  // namespace orvane::serve
