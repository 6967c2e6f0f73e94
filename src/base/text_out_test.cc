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

TEST(TextOutTest, TextWriterWritesTextsCharactersAndFormats) {
  std::ostringstream stream;
  TextWriter writer(stream);
  writer << "key" << ':' << ' ' << std::string("value") << '\n';
  writer.Print("{}={}\n", "n", 42);
  writer.Flush();
  EXPECT_EQ(stream.str(), "key: value\nn=42\n");

  std::string gathered;
  TextWriter toText([&gathered](std::string_view text) { gathered += text; });
  toText << "a";
  toText.Print("{:>3}", 7);
  toText.Flush();  // nothing to flush
  EXPECT_EQ(gathered, "a  7");
  EXPECT_TRUE(toText);
}

TEST(TextOutTest, TextWriterTellsAFailedWrite) {
  std::FILE* readOnly = std::fopen("/dev/null", "r");
  ASSERT_NE(readOnly, nullptr);
  TextWriter toFile(readOnly);
  EXPECT_TRUE(toFile);
  toFile << "cannot be written";
  toFile.Flush();
  EXPECT_FALSE(toFile);
  std::fclose(readOnly);

  std::ostringstream stream;
  TextWriter toStream(stream);
  stream.setstate(std::ios::badbit);
  EXPECT_FALSE(toStream);
}

}  // namespace
}  // namespace talvoro::base
