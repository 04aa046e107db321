// Shared libraries that only some commands use, opened on their first use
// rather than at start. Linked normally, libcurl and libmicrohttpd bring 27
// more shared objects (gnutls, kerberos, ldap, ...) whose loading, relocation
// and initialisers cost a short command such as `orvane hook` more than its
// own work, whether or not it ever makes a request.
#pragma once

#include "errors/errors.h"

namespace orvane::lazyload {

// libvterm and SQLite serve `orvane serve` only; every other command, `orvane
// hook` above all, starts without them. OpenSSL (libssl for the WebSocket
// client's TLS, libcrypto for digests and random bytes) is opened on the first
// call of one of its functions: relocating libcrypto alone cost a hook's start
// more than its own work.
enum class Library { kCurl, kMicrohttpd, kVterm, kSqlite, kSsl, kCrypto };

// The address of the library's function `name`, opening the library on the
// first call. Thread-safe; the library stays loaded until the process ends.
errors::Result<void*> Symbol(Library lib, const char* name);

// Opens the library now: an error names it when it cannot be loaded.
errors::Status Load(Library lib);

// The library's function `name` as type F, or nullptr when it cannot be had:
// the stand-ins for a library's functions then report what the library
// reports on failure.
template <typename F>
F Function(Library lib, const char* name) {
  auto f = Symbol(lib, name);
  return f ? reinterpret_cast<F>(*f) : nullptr;
}

}  // namespace orvane::lazyload
