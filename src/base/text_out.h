// Where a program's text output goes, as one callable: a C stream, a C++
// stream, or anything else that takes text. Code that writes its listings
// and messages through it does not pull the C++ streams (and with them the
// locale machinery, several hundred kilobytes linked statically) into a
// program that does not otherwise use them.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <string_view>

namespace talvoro::base {

using TextOut = std::function<void(std::string_view text)>;

// Writes to `file` (stdout, stderr) through its C stream, in order with
// everything else printed there.
TextOut FileOut(std::FILE* file);

// Writes to `out`, which must outlive the result.
inline TextOut StreamOut(std::ostream& out) {
  return [&out](std::string_view text) { out << text; };
}

}  // namespace talvoro::base
