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
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace talvoro::base {

using TextOut = std::function<void(std::string_view text)>;

// Writes to `file` (stdout, stderr) through its C stream, in order with
// everything else printed there.
TextOut FileOut(std::FILE* file);

// Writes to `out`, which must outlive the result.
inline TextOut StreamOut(std::ostream& out) {
  return [&out](std::string_view text) { out << text; };
}

// Text written piece by piece, with `<<` for texts and characters (a
// number must be formatted first: `<<` would take it for a character) and
// fmt's formatting, to a C stream, a C++ stream or a TextOut.
class TextWriter {
 public:
  explicit TextWriter(TextOut out) : out_(std::move(out)) {}
  // Flush hands the buffered text to the system (fflush); the writer is
  // false once a write or flush to the file failed (ferror).
  explicit TextWriter(std::FILE* file);
  explicit TextWriter(std::ostream& out)
      : out_(StreamOut(out)), flush_([&out] { out.flush(); }), good_([&out] { return !out.fail(); }) {}
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  TextWriter& operator<<(std::string_view text) {
    out_(text);
    return *this;
  }
  TextWriter& operator<<(char c) { return *this << std::string_view(&c, 1); }
  template <typename T>
    requires std::is_arithmetic_v<T> && (!std::is_same_v<T, char>)
  TextWriter& operator<<(T) = delete;

  template <typename... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) {
    out_(fmt::format(format, std::forward<Args>(args)...));
  }
  void Flush() {
    if (flush_) flush_();
  }
  // False once writing failed, as a C++ stream's state says.
  explicit operator bool() const { return !good_ || good_(); }

 private:
  TextOut out_;
  std::function<void()> flush_;
  std::function<bool()> good_;
};

}  // namespace talvoro::base
