// Shared libraries loaded at run time, when first needed, and kept for the
// life of the process: what a program pays at every start for a library it
// links directly, it then pays only on the runs that use it.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace talvoro::base {

// Opens `library` (an ABI name such as "libcurl.so.4"); the error reads
// "<what> is not available: <why>".
inline Result<void*> OpenLibrary(const char* library, const char* what) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(std::string(what) + " is not available: " + (why != nullptr ? why : library), Code::kUnavailable);
  }
  return lib;
}

// Points `slot` at the symbol `name` of `lib`; on failure names it in
// `missing`, so that a chain of binds reports the first one absent.
template <typename F>
bool BindSymbol(void* lib, const char* name, F& slot, std::string& missing) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

// Runs `Load` once per process; every call returns its table or its error.
template <typename Table, Result<Table> (*Load)()>
Result<const Table*> LoadOnce() {
  static std::once_flag once;
  static std::optional<Result<Table>> loaded;
  std::call_once(once, [] { loaded.emplace(Load()); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value();
}

}  // namespace talvoro::base
