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
#if defined(__APPLE__)
  if (lib == Library::kCurl) return {"libcurl.4.dylib", "libcurl.dylib"};
  return {"libmicrohttpd.12.dylib", "libmicrohttpd.dylib"};
#else
  if (lib == Library::kCurl) return {"libcurl.so.4", "libcurl.so"};
  return {"libmicrohttpd.so.12", "libmicrohttpd.so"};
#endif
}

Loaded& loaded(Library lib) {
  static Loaded curl, mhd;
  return lib == Library::kCurl ? curl : mhd;
}

}  // namespace

errors::Result<void*> Symbol(Library lib, const char* name) {
  Loaded& l = loaded(lib);
  std::call_once(l.once, [&] {
    Names n = names(lib);
    l.handle = dlopen(n.versioned, RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      l.error = dlerror();
      l.handle = dlopen(n.plain, RTLD_NOW | RTLD_LOCAL);
    }
  });
  if (!l.handle) return errors::Fail("cannot load " + std::string(names(lib).versioned) + ": " + l.error);
  void* f = dlsym(l.handle, name);
  if (!f) return errors::Fail(std::string("cannot find ") + name + " in " + names(lib).versioned);
  return f;
}

}  // namespace orvane::lazyload
