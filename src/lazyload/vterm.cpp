// The libvterm functions `orvane serve` calls, defined here so that the
// library is opened only when a server keeps a screen (see lazyload.h).
// serve::Run checks that it loads before it starts; a package that calls
// another vterm_ function adds it below, and the link names any missing.
#include <vterm.h>

#include "lazyload/lazyload.h"

namespace {

template <typename F>
F fn(const char* name) {
  return orvane::lazyload::Function<F>(orvane::lazyload::Library::kVterm, name);
}

}  // namespace

extern "C" {

// The size is given as rows first, then columns: a usual terminal is vterm_new(24, 80). The caller
// owns the result and releases it with vterm_free.
VTerm* vterm_new(int rows, int cols) {
  static const auto f = fn<decltype(&vterm_new)>("vterm_new");
  return f ? f(rows, cols) : nullptr;
}

void vterm_free(VTerm* vt) {
  static const auto f = fn<decltype(&vterm_free)>("vterm_free");
  if (f) f(vt);
}

// Affects how later input bytes are decoded, so it belongs before the first vterm_input_write.
void vterm_set_utf8(VTerm* vt, int is_utf8) {
  static const auto f = fn<decltype(&vterm_set_utf8)>("vterm_set_utf8");
  if (f) f(vt, is_utf8);
}

void vterm_set_size(VTerm* vt, int rows, int cols) {
  static const auto f = fn<decltype(&vterm_set_size)>("vterm_set_size");
  if (f) f(vt, rows, cols);
}

size_t vterm_input_write(VTerm* vt, const char* bytes, size_t len) {
  static const auto f = fn<decltype(&vterm_input_write)>("vterm_input_write");
  // 0 says that none of the bytes were taken.
  return f ? f(vt, bytes, len) : 0;
}

// The callback receives the bytes the terminal sends back, such as answers to a program's queries.
// user is handed to it as it is, so it must stay valid as long as the callback is set.
void vterm_output_set_callback(VTerm* vt, VTermOutputCallback* func, void* user) {
  static const auto f = fn<decltype(&vterm_output_set_callback)>("vterm_output_set_callback");
  if (f) f(vt, func, user);
}

// The state belongs to vt and goes away with vterm_free; there is no separate call to release it.
VTermState* vterm_obtain_state(VTerm* vt) {
  static const auto f = fn<decltype(&vterm_obtain_state)>("vterm_obtain_state");
  return f ? f(vt) : nullptr;
}

void vterm_state_get_cursorpos(const VTermState* state, VTermPos* cursorpos) {
  static const auto f = fn<decltype(&vterm_state_get_cursorpos)>("vterm_state_get_cursorpos");
  // Without the library cursorpos is not written and keeps the caller's values.
  if (f) f(state, cursorpos);
}

// The library stores the pointer to the table and not its contents, so callbacks must outlive the
// state; the same holds for vterm_screen_set_callbacks.
void vterm_state_set_callbacks(VTermState* state, const VTermStateCallbacks* callbacks, void* user) {
  static const auto f = fn<decltype(&vterm_state_set_callbacks)>("vterm_state_set_callbacks");
  if (f) f(state, callbacks, user);
}

void vterm_state_reset(VTermState* state, int hard) {
  static const auto f = fn<decltype(&vterm_state_reset)>("vterm_state_reset");
  if (f) f(state, hard);
}

// Like the state, the screen is owned by vt: it is created on the first call, and later calls
// return the same one.
VTermScreen* vterm_obtain_screen(VTerm* vt) {
  static const auto f = fn<decltype(&vterm_obtain_screen)>("vterm_obtain_screen");
  return f ? f(vt) : nullptr;
}

void vterm_screen_set_callbacks(VTermScreen* screen, const VTermScreenCallbacks* callbacks, void* user) {
  static const auto f = fn<decltype(&vterm_screen_set_callbacks)>("vterm_screen_set_callbacks");
  if (f) f(screen, callbacks, user);
}

void vterm_screen_enable_altscreen(VTermScreen* screen, int altscreen) {
  static const auto f = fn<decltype(&vterm_screen_enable_altscreen)>("vterm_screen_enable_altscreen");
  if (f) f(screen, altscreen);
}

// A new screen needs a reset before it is used; a hard one also clears its contents.
void vterm_screen_reset(VTermScreen* screen, int hard) {
  static const auto f = fn<decltype(&vterm_screen_reset)>("vterm_screen_reset");
  if (f) f(screen, hard);
}

int vterm_screen_get_cell(const VTermScreen* screen, VTermPos pos, VTermScreenCell* cell) {
  static const auto f = fn<decltype(&vterm_screen_get_cell)>("vterm_screen_get_cell");
  // 0 is failure, and cell is then unwritten, so the caller must check before it reads the cell.
  return f ? f(screen, pos, cell) : 0;
}

int vterm_state_get_penattr(const VTermState* state, VTermAttr attr, VTermValue* val) {
  static const auto f = fn<decltype(&vterm_state_get_penattr)>("vterm_state_get_penattr");
  return f ? f(state, attr, val) : 0;
}

}  // extern "C"
