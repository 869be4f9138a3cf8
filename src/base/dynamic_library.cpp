/*
 * Looks up library functions at run time: the first lookup opens the library and stores the handle
 * for later ones, and a failure at either step ends the process.
 */
#include "base/dynamic_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace base {
namespace {

[[noreturn]] void fail(const char* what, const char* why) {
  auto put = [](const char* s) { ::write(2, s, std::strlen(s)); };
  put("Error: loading ");
  put(what);
  put(": ");
  put(why ? why : "unknown error");
  put("\n");
  ::_exit(127);
}

}  // namespace

void* DynamicLibrary::symbol(const char* name) {
  void* handle = handle_.load();
  if (!handle) {
    handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle) fail(what_, ::dlerror());
    handle_.store(handle);
  }
  void* p = ::dlsym(handle, name);
  if (!p) {
    // Reading dlerror() also clears it, so its answer is kept and tested from a variable.
    const char* why = ::dlerror();
    fail(what_, why ? why : name);
  }
  return p;
}

}  // namespace base
