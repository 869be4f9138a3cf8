// ISA-L's inflater is opened when a relay first agrees to compress, not at
// process start: Debian ships it only as a shared library, and most runs
// (every short command, every relay that does not compress) never inflate.
// The functions below are the entry points the connection calls; each
// forwards to the library's own definition.

#include <isa-l/igzip_lib.h>

#include "base/dynamic_library.hpp"

#ifndef QUORVELL_ISAL_SONAME
#error "QUORVELL_ISAL_SONAME names the ISA-L shared library to open"
#endif

namespace {

constinit base::DynamicLibrary library(QUORVELL_ISAL_SONAME, "the inflater");

}  // namespace

extern "C" {

void isal_inflate_init(struct inflate_state* state) {
  static auto fn = library.entry<void (*)(struct inflate_state*)>("isal_inflate_init");
  fn(state);
}

void isal_inflate_reset(struct inflate_state* state) {
  static auto fn = library.entry<void (*)(struct inflate_state*)>("isal_inflate_reset");
  fn(state);
}

int isal_inflate_set_dict(struct inflate_state* state, uint8_t* dict, uint32_t dict_len) {
  static auto fn = library.entry<int (*)(struct inflate_state*, uint8_t*, uint32_t)>("isal_inflate_set_dict");
  return fn(state, dict, dict_len);
}

int isal_inflate(struct inflate_state* state) {
  static auto fn = library.entry<int (*)(struct inflate_state*)>("isal_inflate");
  return fn(state);
}

}  // extern "C"
