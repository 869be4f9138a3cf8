// ISA-L's inflater is opened when a relay first agrees to compress, not at
// process start: Debian ships it only as a shared library, and most runs
// (every short command, every relay that does not compress) never inflate.
// The functions below are the entry points the connection calls; each
// forwards to the library's own definition.

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include <isa-l/igzip_lib.h>

#ifndef QUORVELL_ISAL_SONAME
#error "QUORVELL_ISAL_SONAME names the ISA-L shared library to open"
#endif

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
  // What the dynamic loader does for a missing dependency: without the
  // inflater a compressed stream cannot be read at all.
  const char* head = "Error: loading the inflater: ";
  ::write(2, head, std::strlen(head));
  ::write(2, what, std::strlen(what));
  if (detail) {
    ::write(2, ": ", 2);
    ::write(2, detail, std::strlen(detail));
  }
  ::write(2, "\n", 1);
  ::_exit(127);
}

void* library() {
  static void* handle = [] {
    void* h = ::dlopen(QUORVELL_ISAL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h) fail(QUORVELL_ISAL_SONAME, ::dlerror());
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn entry(const char* name) {
  void* p = ::dlsym(library(), name);
  if (!p) fail(name, "missing");
  return reinterpret_cast<Fn>(p);
}

}  // namespace

extern "C" {

void isal_inflate_init(struct inflate_state* state) {
  static auto fn = entry<void (*)(struct inflate_state*)>("isal_inflate_init");
  fn(state);
}

void isal_inflate_reset(struct inflate_state* state) {
  static auto fn = entry<void (*)(struct inflate_state*)>("isal_inflate_reset");
  fn(state);
}

int isal_inflate_set_dict(struct inflate_state* state, uint8_t* dict, uint32_t dict_len) {
  static auto fn = entry<int (*)(struct inflate_state*, uint8_t*, uint32_t)>("isal_inflate_set_dict");
  return fn(state, dict, dict_len);
}

int isal_inflate(struct inflate_state* state) {
  static auto fn = entry<int (*)(struct inflate_state*)>("isal_inflate");
  return fn(state);
}

}  // extern "C"
