/*
 * Checks the JSON layer from encoding to typed reading. Encode is compared with exact output
 * strings, DecodeFirst and DecodeOne are tried on whole, trailing and too deeply nested input, and
 * ObjectReader moves decoded members into C++ variables. The reader cases chain their Get calls
 * and then look at Finish, which is where an error is expected to show up. Inner and its FromJson
 * overload give the reader a nested type to fill.
 */
#include "base/json.h"

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;

TEST(Json, EncodeKeepsOrderAndEscapesOnRequest) {
  Json obj = Json::object();
  obj["z"] = "<a&b>";
  // Empty string, zero, false, null and an empty list must leave no key behind, while -3 stays.
  // Plain assignment of "a" shows the contrast: its empty list is written as null.
  SetOmitEmpty(obj, "empty", std::string());
  SetOmitEmpty(obj, "zero", int64_t{0});
  SetOmitEmpty(obj, "no", false);
  SetOmitEmpty(obj, "none", Json());
  SetOmitEmpty(obj, "nolist", StringList({}));
  SetOmitEmpty(obj, "n", int64_t{-3});
  obj["a"] = StringListOrNull({});
  EXPECT_EQ(Encode(obj), R"({"z":"<a&b>","n":-3,"a":null})");
  EXPECT_EQ(Encode(obj, {.indent = -1, .escape_html = true}), R"({"z":"\u003ca\u0026b\u003e","n":-3,"a":null})");
  EXPECT_EQ(Encode(Json::object({{"k", 1}}), {.indent = 2}), "{\n  \"k\": 1\n}");
  // Invalid UTF-8 never throws.
  EXPECT_EQ(Encode(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

TEST(Json, DecodeFirstStopsAfterTheValue) {
  struct Case {
    std::string text;
    size_t end;
  };
  // Each end is the offset just past the first value, leading space included: one space plus the
  // seven characters of [1,[2]] gives 8. The brace and the escaped quote inside strings must not
  // end a value early.
  for (const Case& c : std::vector<Case>{
           {R"({"a":"}"} trailing)", 9}, {" [1,[2]]\n{}", 8}, {"\"x\\\"y\" 1", 6}, {"12 13", 2}, {"true}", 4}}) {
    auto decoded = DecodeFirst(c.text);
    ASSERT_THAT(decoded, IsOk()) << c.text;
    EXPECT_EQ(decoded->end, c.end) << c.text;
  }
  EXPECT_THAT(DecodeFirst(R"({"a":)"), HasErrorContaining("json: "));
  EXPECT_THAT(DecodeFirst(""), HasErrorContaining("json: "));
  EXPECT_THAT(DecodeOne("{} {}"), HasError("json: trailing data after top-level value"));
  EXPECT_THAT(DecodeOne("{} \n\t"), IsOk());
  // Nesting is bounded; strings holding brackets do not count.
  std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_THAT(DecodeOne(deepest), IsOk());
  EXPECT_THAT(DecodeOne("[" + deepest + "]"), HasError("json: exceeded max depth"));
  // This text is also cut short and has a brace where a key belongs, yet the depth error must win.
  EXPECT_THAT(DecodeFirst("{\"a\":[" + std::string(5000, '{')), HasError("json: exceeded max depth"));
  EXPECT_THAT(DecodeOne("[\"" + std::string(5000, '[') + "\"]"), IsOk());
}

struct Inner {
  std::string name;
};
Result<void> FromJson(const Json& j, Inner& out) {
  ObjectReader r(j, "Inner");
  r.Get("name", out.name);
  return r.Finish();
}

TEST(Json, ObjectReaderTypesNullsAndStrictness) {
  auto doc = DecodeOne(R"({"s":"x","n":null,"i":-5,"u":70000,"b":true,"l":["a",null],"in":{"name":"q"},"extra":1})");
  ASSERT_THAT(doc, IsOk());
  std::string s, n = "keep";
  int i = 0;
  uint16_t u = 0;
  bool b = false;
  std::vector<std::string> l;
  Inner in;
  ObjectReader lenient(*doc, "Rec");
  // The null "n" leaves the preset "keep" alone, while a null inside the list becomes an empty
  // string. Leaving "u" and "extra" unread is no error for a lenient reader.
  lenient.Get("s", s).Get("n", n).Get("i", i).Get("b", b).Get("l", l).Get("in", in);
  EXPECT_THAT(lenient.Finish(), IsOk());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, "keep");
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(b);
  EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(in.name, "q");

  ObjectReader overflow(*doc, "Rec");
  // 70000 is above 65535, the largest uint16_t.
  overflow.Get("u", u);
  EXPECT_THAT(overflow.Finish(), HasError("json: cannot unmarshal number into Rec.u of type integer"));

  ObjectReader strict(*doc, "Rec", ObjectReader::Keys::kExact, true);
  // Here "u" goes into an int, where 70000 fits, so "extra" is the one thing left to report.
  strict.Get("s", s).Get("n", n).Get("i", i).Get("u", i).Get("b", b).Get("l", l).Get("in", in);
  EXPECT_THAT(strict.Finish(), HasError("json: unknown field \"extra\""));

  ObjectReader wrong(*doc, "Rec");
  wrong.Get("s", i);
  EXPECT_THAT(wrong.Finish(), HasError("json: cannot unmarshal string into Rec.s of type integer"));

  Json with_fraction = *DecodeOne(R"({"i":1.5})");
  ObjectReader fraction(with_fraction, "Rec");
  fraction.Get("i", i);
  EXPECT_THAT(fraction.Finish(), HasErrorContaining("of type integer"));

  Json array = Json::array();
  ObjectReader not_object(array, "Rec");
  EXPECT_THAT(not_object.Finish(), HasError("json: cannot unmarshal array into Rec"));
}

TEST(Json, CaseInsensitiveKeysPreferExactThenLater) {
  auto doc = DecodeOne(R"({"Name":"first","NAME":"second","name":"exact","Other":"o"})");
  std::string name, other;
  ObjectReader r(*doc, "Rec", ObjectReader::Keys::kCaseInsensitive, true);
  // Strict mode must accept "Name" and "NAME" as spellings of "name", although the exact key
  // supplies the value.
  r.Get("name", name).Get("other", other);
  EXPECT_THAT(r.Finish(), IsOk());
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(other, "o");
  auto doc2 = DecodeOne(R"({"Name":"first","NAME":"second"})");
  ObjectReader r2(*doc2, "Rec", ObjectReader::Keys::kCaseInsensitive);
  // With no exact key, the spelling that comes later in the text wins.
  r2.Get("name", name);
  EXPECT_EQ(name, "second");
}

}  // namespace
}  // namespace talvoro::base
