#pragma once

#include <atomic>

namespace base {

// A shared library opened on first use instead of at process start, for
// dependencies that most runs never call. The library's own calls among its
// functions stay inside it (RTLD_LOCAL). Without the library or one of its
// entry points there is no way on: like the dynamic loader, this writes
// "Error: loading <what>: <why>" and ends the process with status 127.
class DynamicLibrary {
 public:
  constexpr DynamicLibrary(const char* soname, const char* what) : soname_(soname), what_(what) {}

  // The address of the named entry point, opening the library the first time.
  template <typename Fn>
  Fn entry(const char* name) {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  void* symbol(const char* name);

  const char* soname_;
  const char* what_;
  // Threads that race to open it get the same handle from the loader.
  std::atomic<void*> handle_ = nullptr;
};

}  // namespace base
