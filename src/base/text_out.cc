// Text output to C streams.
#include "base/text_out.h"

namespace talvoro::base {

TextOut FileOut(std::FILE* file) {
  return [file](std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); };
}

TextWriter::TextWriter(std::FILE* file)
    : out_(FileOut(file)), flush_([file] { std::fflush(file); }), good_([file] { return std::ferror(file) == 0; }) {}

}  // namespace talvoro::base
