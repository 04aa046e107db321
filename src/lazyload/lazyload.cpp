/*
 * Opens a shared library with dlopen the first time one of its functions is wanted, and finds
 * functions in it with dlsym. Each Library value has one static slot that holds the handle, the
 * reason for a failure and the once flag that guards both. Symbol goes through Load and Load
 * through open, so a slot is filled before it is read. A failed open is remembered as well and is
 * not tried again.
 */
#include "lazyload/lazyload.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace orvane::lazyload {

namespace {

struct Loaded {
  std::once_flag once;
  void* handle = nullptr;
  std::string error;  // why handle is null; written once, under `once`
};

// The run-time names, as the linker would have recorded them; the unversioned
// name of the development package is the fallback.
struct Names {
  const char* versioned;
  const char* plain;
};

Names names(Library lib) {
  switch (lib) {
#if defined(__APPLE__)
    case Library::kCurl: return {"libcurl.4.dylib", "libcurl.dylib"};
    case Library::kMicrohttpd: return {"libmicrohttpd.12.dylib", "libmicrohttpd.dylib"};
    case Library::kVterm: return {"libvterm.0.dylib", "libvterm.dylib"};
    case Library::kSqlite: return {"libsqlite3.0.dylib", "libsqlite3.dylib"};
    case Library::kSsl: return {"libssl.3.dylib", "libssl.dylib"};
    case Library::kCrypto: return {"libcrypto.3.dylib", "libcrypto.dylib"};
#else
    case Library::kCurl: return {"libcurl.so.4", "libcurl.so"};
    case Library::kMicrohttpd: return {"libmicrohttpd.so.12", "libmicrohttpd.so"};
    case Library::kVterm: return {"libvterm.so.0", "libvterm.so"};
    case Library::kSqlite: return {"libsqlite3.so.0", "libsqlite3.so"};
    case Library::kSsl: return {"libssl.so.3", "libssl.so"};
    case Library::kCrypto: return {"libcrypto.so.3", "libcrypto.so"};
#endif
  }
  return {"", ""};
}

Loaded& loaded(Library lib) {
  static Loaded all[6];
  // The enumerator is the index, so the array needs one slot for each value of Library: kCurl is 0
  // and kCrypto, the last, is 5.
  return all[static_cast<int>(lib)];
}

// The library, opened on the first call.
Loaded& open(Library lib) {
  Loaded& l = loaded(lib);
  std::call_once(l.once, [&] {
    Names n = names(lib);
    l.handle = dlopen(n.versioned, RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      // Read before the second dlopen, which could replace the message: if both names fail, Load
      // reports the versioned name with its own reason.
      l.error = dlerror();
      l.handle = dlopen(n.plain, RTLD_NOW | RTLD_LOCAL);
    }
  });
  return l;
}

}  // namespace

errors::Status Load(Library lib) {
  Loaded& l = open(lib);
  if (!l.handle) return errors::Fail("cannot load " + std::string(names(lib).versioned) + ": " + l.error);
  return {};
}

errors::Result<void*> Symbol(Library lib, const char* name) {
  if (auto st = Load(lib); !st) return tl::unexpected(st.error());
  void* f = dlsym(open(lib).handle, name);
  if (!f) return errors::Fail(std::string("cannot find ") + name + " in " + names(lib).versioned);
  return f;
}

}  // namespace orvane::lazyload
