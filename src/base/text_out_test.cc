#include "base/text_out.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace talvoro::base {
namespace {

TEST(TextOutTest, FileOutWritesInOrderWithTheStream) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  TextOut out = FileOut(file);
  std::fputs("one ", file);
  out("two ");
  std::fputs("three", file);
  out(std::string_view("\0four", 5));
  std::rewind(file);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buf, n), std::string("one two three\0four", 18));
}

TEST(TextOutTest, StreamOutAppendsToTheStream) {
  std::ostringstream stream;
  stream << "a";
  TextOut out = StreamOut(stream);
  out("b\n");
  out("");
  out("c");
  EXPECT_EQ(stream.str(), "ab\nc");
}

}  // namespace
}  // namespace talvoro::base
