// The libmicrohttpd functions orvane's own servers call, defined here so that
// the library is opened only when a server starts (see lazyload.h). A package
// that calls another MHD_ function adds it below; the link names any that is
// missing. orvane-ttyd, a program of its own, links the library directly.
#include <microhttpd.h>

#include <cstdarg>

#include "lazyload/lazyload.h"

namespace {

template <typename F>
F fn(const char* name) {
  return orvane::lazyload::Function<F>(orvane::lazyload::Library::kMicrohttpd, name);
}

}  // namespace

extern "C" {

MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                             MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
  // A C variadic function cannot hand its `...` to another one, so the library's va_list form is
  // looked up instead. The options after dh_cls, up to MHD_OPTION_END, reach it unchanged.
  static const auto f = fn<decltype(&MHD_start_daemon_va)>("MHD_start_daemon_va");
  if (!f) return nullptr;
  va_list ap;
  va_start(ap, dh_cls);
  MHD_Daemon* d = f(flags, port, apc, apc_cls, dh, dh_cls, ap);
  va_end(ap);
  return d;
}

void MHD_stop_daemon(MHD_Daemon* daemon) {
  static const auto f = fn<decltype(&MHD_stop_daemon)>("MHD_stop_daemon");
  if (f) f(daemon);
}

const char* MHD_lookup_connection_value(MHD_Connection* connection, MHD_ValueKind kind, const char* key) {
  static const auto f = fn<decltype(&MHD_lookup_connection_value)>("MHD_lookup_connection_value");
  return f ? f(connection, kind, key) : nullptr;
}

int MHD_get_connection_values(MHD_Connection* connection, MHD_ValueKind kind, MHD_KeyValueIterator iterator,
                              void* iterator_cls) {
  static const auto f = fn<decltype(&MHD_get_connection_values)>("MHD_get_connection_values");
  // -1 and not 0, since 0 would say that the connection has no values of this kind.
  return f ? f(connection, kind, iterator, iterator_cls) : -1;
}

// The info kinds asked for (the connection's socket) take no further argument.
const MHD_ConnectionInfo* MHD_get_connection_info(MHD_Connection* connection, MHD_ConnectionInfoType info_type,
                                                  ...) {
  static const auto f = fn<decltype(&MHD_get_connection_info)>("MHD_get_connection_info");
  return f ? f(connection, info_type) : nullptr;
}

MHD_Response* MHD_create_response_from_buffer(size_t size, void* buffer, MHD_ResponseMemoryMode mode) {
  static const auto f = fn<decltype(&MHD_create_response_from_buffer)>("MHD_create_response_from_buffer");
  // Null is also what the library returns when it cannot create a response, so one check in the
  // caller covers both cases.
  return f ? f(size, buffer, mode) : nullptr;
}

MHD_Response* MHD_create_response_from_callback(uint64_t size, size_t block_size, MHD_ContentReaderCallback crc,
                                                void* crc_cls, MHD_ContentReaderFreeCallback crfc) {
  static const auto f = fn<decltype(&MHD_create_response_from_callback)>("MHD_create_response_from_callback");
  return f ? f(size, block_size, crc, crc_cls, crfc) : nullptr;
}

MHD_Result MHD_add_response_header(MHD_Response* response, const char* header, const char* content) {
  static const auto f = fn<decltype(&MHD_add_response_header)>("MHD_add_response_header");
  return f ? f(response, header, content) : MHD_NO;
}

MHD_Result MHD_queue_response(MHD_Connection* connection, unsigned int status_code, MHD_Response* response) {
  static const auto f = fn<decltype(&MHD_queue_response)>("MHD_queue_response");
  // An access handler that returns this MHD_NO makes the library close the connection.
  return f ? f(connection, status_code, response) : MHD_NO;
}

// Drops the caller's reference only: a response that has been queued lives on until the library is
// done with it.
void MHD_destroy_response(MHD_Response* response) {
  static const auto f = fn<decltype(&MHD_destroy_response)>("MHD_destroy_response");
  if (f) f(response);
}

// The library allows this only on a daemon started with MHD_ALLOW_SUSPEND_RESUME. The connection
// then makes no progress until MHD_resume_connection is called for it.
void MHD_suspend_connection(MHD_Connection* connection) {
  static const auto f = fn<decltype(&MHD_suspend_connection)>("MHD_suspend_connection");
  if (f) f(connection);
}

void MHD_resume_connection(MHD_Connection* connection) {
  static const auto f = fn<decltype(&MHD_resume_connection)>("MHD_resume_connection");
  if (f) f(connection);
}

}  // extern "C"
