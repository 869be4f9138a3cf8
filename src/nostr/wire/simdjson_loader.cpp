// The simdjson shared library is opened on the first parse instead of at
// process start. As a load-time dependency it would pull the shared C++
// runtime in with it, and resolving that costs more than a command that
// parses no JSON (version, help) takes in all. The functions below are the
// library's entry points that its inline code calls; each forwards to the
// library's own definition.

#include <simdjson.h>

#include "base/dynamic_library.hpp"

#ifndef QUORVELL_SIMDJSON_SONAME
#error "QUORVELL_SIMDJSON_SONAME names the simdjson shared library to open"
#endif

namespace {

constinit base::DynamicLibrary library(QUORVELL_SIMDJSON_SONAME, "the JSON parser");

}  // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  static auto fn = library.entry<internal::atomic_ptr<const implementation>& (*)()>("_ZN8simdjson25get_active_implementationEv");
  return fn();
}

const internal::available_implementation_list& get_available_implementations() {
  static auto fn =
      library.entry<const internal::available_implementation_list& (*)()>("_ZN8simdjson29get_available_implementationsEv");
  return fn();
}

const implementation* builtin_implementation() {
  static auto fn = library.entry<const implementation* (*)()>("_ZN8simdjson22builtin_implementationEv");
  return fn();
}

bool validate_utf8(const char* buf, size_t len) noexcept {
  static auto fn = library.entry<bool (*)(const char*, size_t) noexcept>("_ZN8simdjson13validate_utf8EPKcm");
  return fn(buf, len);
}

error_code minify(const char* buf, size_t len, char* dst, size_t& dst_len) noexcept {
  static auto fn = library.entry<error_code (*)(const char*, size_t, char*, size_t&) noexcept>("_ZN8simdjson6minifyEPKcmPcRm");
  return fn(buf, len, dst, dst_len);
}

namespace internal {

double from_chars(const char* first) noexcept {
  static auto fn = library.entry<double (*)(const char*) noexcept>("_ZN8simdjson8internal10from_charsEPKc");
  return fn(first);
}

double from_chars(const char* first, const char* end) noexcept {
  static auto fn = library.entry<double (*)(const char*, const char*) noexcept>("_ZN8simdjson8internal10from_charsEPKcS2_");
  return fn(first, end);
}

char* to_chars(char* first, const char* last, double value) {
  static auto fn = library.entry<char* (*)(char*, const char*, double)>("_ZN8simdjson8internal8to_charsEPcPKcd");
  return fn(first, last, value);
}

}  // namespace internal
}  // namespace simdjson
