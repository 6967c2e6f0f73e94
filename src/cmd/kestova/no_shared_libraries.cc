// The loaders of libcurl and OpenSSL in the kestova linked without shared
// libraries, which cannot load any: linked ahead of the base library, they
// take the place of its loaders (and so of every call to dlopen). The
// program hands each command that uses either library to the full program
// before the command starts (Env::handOff), so these answer only a call
// that no command makes.
#include "base/curl_api.h"
#include "base/openssl_api.h"

namespace talvoro::base {

Result<const CurlAPI*> LoadCurl() {
  return Error("libcurl is not available: the program is linked without shared libraries", Code::kUnavailable);
}

Result<const OpenSSLAPI*> LoadOpenSSL() {
  return Error("OpenSSL is not available: the program is linked without shared libraries", Code::kUnavailable);
}

}  // namespace talvoro::base
