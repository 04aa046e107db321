// The SQLite functions `orvane serve` calls, defined here so that the
// library is opened only when a server opens its store (see lazyload.h).
// Without the library every call fails with SQLITE_ERROR, so opening the
// store fails; serve::Run checks that it loads before it starts. A package
// that calls another sqlite3_ function adds it below.
#include <sqlite3.h>

#include "lazyload/lazyload.h"

namespace {

template <typename F>
F fn(const char* name) {
  return orvane::lazyload::Function<F>(orvane::lazyload::Library::kSqlite, name);
}

}  // namespace

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  static const auto f = fn<decltype(&sqlite3_open_v2)>("sqlite3_open_v2");
  if (!f) {
    *db = nullptr;
    return SQLITE_ERROR;
  }
  return f(filename, db, flags, vfs);
}

int sqlite3_close(sqlite3* db) {
  static const auto f = fn<decltype(&sqlite3_close)>("sqlite3_close");
  return f ? f(db) : SQLITE_ERROR;
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
                 char** errmsg) {
  static const auto f = fn<decltype(&sqlite3_exec)>("sqlite3_exec");
  return f ? f(db, sql, callback, arg, errmsg) : SQLITE_ERROR;
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
  static const auto f = fn<decltype(&sqlite3_busy_timeout)>("sqlite3_busy_timeout");
  return f ? f(db, ms) : SQLITE_ERROR;
}

const char* sqlite3_errmsg(sqlite3* db) {
  static const auto f = fn<decltype(&sqlite3_errmsg)>("sqlite3_errmsg");
  // SQLite owns the text it returns here and the caller must not free it, so a string literal fits
  // the same contract.
  return f ? f(db) : "libsqlite3 cannot be loaded";
}

const char* sqlite3_errstr(int code) {
  static const auto f = fn<decltype(&sqlite3_errstr)>("sqlite3_errstr");
  return f ? f(code) : "libsqlite3 cannot be loaded";
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) {
  static const auto f = fn<decltype(&sqlite3_prepare_v2)>("sqlite3_prepare_v2");
  // With a null statement the caller's cleanup can run as usual: sqlite3_finalize treats null as
  // nothing to do.
  if (!f) {
    *stmt = nullptr;
    return SQLITE_ERROR;
  }
  return f(db, sql, bytes, stmt, tail);
}

// i counts from 1 in the bind calls, while col in the column calls counts from 0. The value of
// destroy decides who keeps data alive: SQLITE_TRANSIENT makes SQLite copy it, SQLITE_STATIC
// leaves that to the caller.
int sqlite3_bind_blob(sqlite3_stmt* stmt, int i, const void* data, int n, void (*destroy)(void*)) {
  static const auto f = fn<decltype(&sqlite3_bind_blob)>("sqlite3_bind_blob");
  return f ? f(stmt, i, data, n, destroy) : SQLITE_ERROR;
}

int sqlite3_bind_int64(sqlite3_stmt* stmt, int i, sqlite3_int64 v) {
  static const auto f = fn<decltype(&sqlite3_bind_int64)>("sqlite3_bind_int64");
  return f ? f(stmt, i, v) : SQLITE_ERROR;
}

int sqlite3_bind_text(sqlite3_stmt* stmt, int i, const char* text, int n, void (*destroy)(void*)) {
  static const auto f = fn<decltype(&sqlite3_bind_text)>("sqlite3_bind_text");
  return f ? f(stmt, i, text, n, destroy) : SQLITE_ERROR;
}

// sqlite3_reset keeps the bound values, so a statement that is reused needs this call to set its
// parameters back to NULL.
int sqlite3_clear_bindings(sqlite3_stmt* stmt) {
  static const auto f = fn<decltype(&sqlite3_clear_bindings)>("sqlite3_clear_bindings");
  return f ? f(stmt) : SQLITE_ERROR;
}

int sqlite3_step(sqlite3_stmt* stmt) {
  static const auto f = fn<decltype(&sqlite3_step)>("sqlite3_step");
  // Neither SQLITE_ROW nor SQLITE_DONE, so a loop that steps while it gets rows ends, and the end
  // is not taken for success.
  return f ? f(stmt) : SQLITE_ERROR;
}

int sqlite3_reset(sqlite3_stmt* stmt) {
  static const auto f = fn<decltype(&sqlite3_reset)>("sqlite3_reset");
  return f ? f(stmt) : SQLITE_ERROR;
}

int sqlite3_finalize(sqlite3_stmt* stmt) {
  static const auto f = fn<decltype(&sqlite3_finalize)>("sqlite3_finalize");
  // The one result code here that reports success: without the library no statement was ever
  // prepared, so there is nothing to release and no earlier error to repeat.
  return f ? f(stmt) : SQLITE_OK;
}

const void* sqlite3_column_blob(sqlite3_stmt* stmt, int col) {
  static const auto f = fn<decltype(&sqlite3_column_blob)>("sqlite3_column_blob");
  // The library returns null for a zero-length blob too, so null alone does not show a failure.
  return f ? f(stmt, col) : nullptr;
}

int sqlite3_column_bytes(sqlite3_stmt* stmt, int col) {
  static const auto f = fn<decltype(&sqlite3_column_bytes)>("sqlite3_column_bytes");
  return f ? f(stmt, col) : 0;
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int col) {
  static const auto f = fn<decltype(&sqlite3_column_int64)>("sqlite3_column_int64");
  return f ? f(stmt, col) : 0;
}

int sqlite3_get_autocommit(sqlite3* db) {
  static const auto f = fn<decltype(&sqlite3_get_autocommit)>("sqlite3_get_autocommit");
  // 1 means that no transaction is open, so a caller that asks before a rollback finds nothing to
  // undo.
  return f ? f(db) : 1;
}

// The VFS calls serve the tests, which wrap the default VFS in one whose
// writes can be made to fail as on a full disk.
sqlite3_vfs* sqlite3_vfs_find(const char* name) {
  static const auto f = fn<decltype(&sqlite3_vfs_find)>("sqlite3_vfs_find");
  return f ? f(name) : nullptr;
}

int sqlite3_vfs_register(sqlite3_vfs* vfs, int make_default) {
  static const auto f = fn<decltype(&sqlite3_vfs_register)>("sqlite3_vfs_register");
  // The library keeps the pointer and does not copy the object, so vfs has to outlive its
  // registration.
  return f ? f(vfs, make_default) : SQLITE_ERROR;
}

int sqlite3_vfs_unregister(sqlite3_vfs* vfs) {
  static const auto f = fn<decltype(&sqlite3_vfs_unregister)>("sqlite3_vfs_unregister");
  return f ? f(vfs) : SQLITE_ERROR;
}

}  // extern "C"
