// The client's verify-deps command: checks the runtime dependency manifest,
// optionally its signature, and every listed file, printing one line per
// file examined.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/text_out.h"

namespace talvoro::supplychain {

// `args` are the arguments after "verify-deps". Returns the exit status: 0
// when everything verified, 1 on a failed check, 2 on a usage error.
int runVerifyDeps(std::span<const std::string> args, base::TextWriter& out, base::TextWriter& err);

}  // namespace talvoro::supplychain
