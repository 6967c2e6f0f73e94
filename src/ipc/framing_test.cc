#include "ipc/framing.h"

#include <string>
#include <vector>

#include "tests/testing.h"

namespace talvoro::ipc {
namespace {

constexpr size_t kNever = std::string::npos;

// How many bytes of `text` the boundary needs before it reports the first
// value complete, feeding the text as two pieces split at `split`.
size_t completeAfter(const std::string& text, size_t split) {
  ValueBoundary boundary;
  if (boundary.Feed(std::string_view(text).substr(0, split))) return split;
  for (size_t i = split; i < text.size(); ++i) {
    if (boundary.Feed(std::string_view(text).substr(i, 1))) return i + 1;
  }
  return kNever;
}

TEST(ValueBoundary, FindsTheEndOfTheFirstValueAcrossPieces) {
  struct Case {
    std::string text;
    size_t needed;  // bytes needed before the value counts as complete
  };
  for (const Case& c : std::vector<Case>{
           {R"({"a":"}"} trailing)", 9},
           {" \r\n\t[1,[2]]\n{}", 11},
           {R"("x\"y" 1)", 6},
           {R"({"a":"\\"}x)", 10},
           {R"({"a":[{"b":"]}"}]}{)", 18},
           {"12 13", 3},  // a number ends only at the next byte
           {"true}", 5},
           {"]", 1},  // cannot start a value: the decoder reports it
           {R"({"a":)", kNever},
           {"   ", kNever},
           {"123", kNever},
           {R"({"a":"\")", kNever},
       }) {
    for (size_t split = 0; split <= c.text.size(); ++split) {
      size_t want = c.needed == kNever ? kNever : std::max(c.needed, split);
      EXPECT_EQ(completeAfter(c.text, split), want) << c.text << " split at " << split;
    }
  }
}

TEST(ValueBoundary, AgreesWithTheDecoderOnWholeValues) {
  for (const std::string text :
       {R"({"command":"status","target":{"raw":"a\"}"}} {)", R"([{"x":[[]]}]  )", R"(  {"k":"\u00e9\\"})"}) {
    auto decoded = base::DecodeFirst(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(completeAfter(text, 0), decoded->end) << text;
  }
}

}  // namespace
}  // namespace talvoro::ipc
