// Text output to C streams.
#include "base/text_out.h"

namespace talvoro::base {

TextOut FileOut(std::FILE* file) {
  return [file](std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); };
}

}  // namespace talvoro::base
