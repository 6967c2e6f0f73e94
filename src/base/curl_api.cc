// Run-time loading of libcurl.
#include "base/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace talvoro::base {
namespace {

// The library's ABI name: the one libcurl4 packages install.
constexpr const char* kLibrary = "libcurl.so.4";

template <typename F>
bool bind(void* lib, const char* name, F& slot, std::string& missing) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

Result<CurlAPI> load() {
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(std::string("libcurl is not available: ") + (why != nullptr ? why : kLibrary), Code::kUnavailable);
  }
  // The library stays loaded for the life of the process.
  CurlAPI api{};
  std::string missing;
  bool ok = bind(lib, "curl_global_init", api.global_init, missing) &&
            bind(lib, "curl_easy_init", api.easy_init, missing) &&
            bind(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
            bind(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
            bind(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
            bind(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
            bind(lib, "curl_multi_init", api.multi_init, missing) &&
            bind(lib, "curl_multi_add_handle", api.multi_add_handle, missing) &&
            bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing) &&
            bind(lib, "curl_multi_perform", api.multi_perform, missing) &&
            bind(lib, "curl_multi_info_read", api.multi_info_read, missing) &&
            bind(lib, "curl_multi_poll", api.multi_poll, missing) &&
            bind(lib, "curl_multi_cleanup", api.multi_cleanup, missing) &&
            bind(lib, "curl_multi_strerror", api.multi_strerror, missing) &&
            bind(lib, "curl_slist_append", api.slist_append, missing) &&
            bind(lib, "curl_slist_free_all", api.slist_free_all, missing);
  if (!ok) return Error("libcurl is not available: missing " + missing, Code::kUnavailable);
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error("libcurl is not available: initialisation failed", Code::kUnavailable);
  }
  return api;
}

}  // namespace

Result<const CurlAPI*> LoadCurl() {
  static std::once_flag once;
  static std::optional<Result<CurlAPI>> loaded;
  std::call_once(once, [] { loaded.emplace(load()); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value();
}

}  // namespace talvoro::base
