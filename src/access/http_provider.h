// The HTTPS client of the service's access adapter: the adapter URL check,
// and (below) the provider that carries bootstrap, refresh and logout.
#pragma once

#include <string_view>

#include "base/error.h"

namespace talvoro::access {

// The check of every adapter URL the daemon accepts: https with a host, or
// http only to "localhost" or a loopback address literal.
base::Result<void> ValidateHTTPEndpoint(std::string_view endpoint);

}  // namespace talvoro::access
