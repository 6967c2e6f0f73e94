// Run-time loading of libcurl.
#include "base/curl_api.h"

#include <string>

#include "base/dynamic_library.h"

namespace talvoro::base {
namespace {

// The library's ABI name: the one libcurl4 packages install.
constexpr const char* kLibrary = "libcurl.so.4";

// Fills a local table and returns it only when every symbol was found and libcurl initialised; on
// failure the half-filled table is dropped. LoadOnce keeps either outcome, so a failed load is not
// tried again in the same process.
Result<CurlAPI> load() {
  // The handle is not closed on the way out: the table's pointers lead into the library and would
  // dangle if it were unloaded.
  TRY_ASSIGN(void* lib, OpenLibrary(kLibrary, "libcurl"));
  CurlAPI api{};
  std::string missing;
  // The && chain stops at the first absent symbol, so `missing` holds that one name. A library
  // without curl_multi_poll, for instance, yields "libcurl is not available: missing
  // curl_multi_poll".
  bool ok = BindSymbol(lib, "curl_global_init", api.global_init, missing) &&
            BindSymbol(lib, "curl_easy_init", api.easy_init, missing) &&
            BindSymbol(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
            BindSymbol(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
            BindSymbol(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
            BindSymbol(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
            BindSymbol(lib, "curl_multi_init", api.multi_init, missing) &&
            BindSymbol(lib, "curl_multi_add_handle", api.multi_add_handle, missing) &&
            BindSymbol(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing) &&
            BindSymbol(lib, "curl_multi_perform", api.multi_perform, missing) &&
            BindSymbol(lib, "curl_multi_info_read", api.multi_info_read, missing) &&
            BindSymbol(lib, "curl_multi_poll", api.multi_poll, missing) &&
            BindSymbol(lib, "curl_multi_cleanup", api.multi_cleanup, missing) &&
            BindSymbol(lib, "curl_multi_strerror", api.multi_strerror, missing) &&
            BindSymbol(lib, "curl_slist_append", api.slist_append, missing) &&
            BindSymbol(lib, "curl_slist_free_all", api.slist_free_all, missing) &&
            BindSymbol(lib, "curl_url", api.url, missing) &&
            BindSymbol(lib, "curl_url_cleanup", api.url_cleanup, missing) &&
            BindSymbol(lib, "curl_url_set", api.url_set, missing) &&
            BindSymbol(lib, "curl_url_get", api.url_get, missing) && BindSymbol(lib, "curl_free", api.free, missing);
  if (!ok) return Error("libcurl is not available: missing " + missing, Code::kUnavailable);
  // This has to come before other libcurl calls, and after the check of `ok`, since it goes
  // through a pointer bound above.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error("libcurl is not available: initialisation failed", Code::kUnavailable);
  }
  return api;
}

}  // namespace

Result<const CurlAPI*> LoadCurl() { return LoadOnce<CurlAPI, load>(); }

}  // namespace talvoro::base
