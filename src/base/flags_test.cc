/*
 * Drives FlagSet and ParseBool through their public interface: a test declares flags on local
 * variables, parses an argument list, then checks the variables, the leftover arguments, the
 * record of given flags and the captured output. Fixture supplies a ready-made set that writes to
 * a string stream, and kListing is the exact usage text of that set. Rows of a table get a set of
 * their own, because parsed values and the record of given flags stay behind after Parse.
 */
#include "base/flags.h"

#include <climits>
#include <cstdint>
#include <sstream>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;

// A set shaped like the daemon's: strings, an integer and booleans.
struct Fixture {
  // Members are destroyed in reverse order, so the set goes first and the variables and stream it
  // points to outlive it, as FlagSet requires.
  std::string socket;
  std::string dns;
  int mtu = 0;
  bool doctor = false;
  bool version = false;
  std::ostringstream out;
  FlagSet flags{"talvorod"};

  Fixture() {
    // Redirected first, so that messages land in the stream the tests read and not on standard
    // error.
    flags.SetOutput(out);
    flags.StringVar(&socket, "socket", "", "Unix control socket path");
    flags.StringVar(&dns, "dns", "", "Comma-separated full-tunnel DNS servers");
    flags.IntVar(&mtu, "tun-mtu", 0, "Linux TUN interface MTU");
    flags.BoolVar(&doctor, "doctor", false, "Run dependency checks once and exit");
    flags.BoolVar(&version, "version", false, "Print version");
  }
  // Taking a vector lets tests pass braced lists; the span made from it need only last for the
  // call.
  Result<void> Parse(std::vector<std::string> args) { return flags.Parse(args); }
};

// Entries follow name order, not declaration order: -dns comes before -socket though it is
// declared second. No default is shown since all are zero values, and booleans carry no type word.
constexpr char kListing[] =
    "Usage of talvorod:\n"
    "  -dns string\n"
    "    \tComma-separated full-tunnel DNS servers\n"
    "  -doctor\n"
    "    \tRun dependency checks once and exit\n"
    "  -socket string\n"
    "    \tUnix control socket path\n"
    "  -tun-mtu int\n"
    "    \tLinux TUN interface MTU\n"
    "  -version\n"
    "    \tPrint version\n";

TEST(FlagSet, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    int mtu;
  };
  // A flag missing from a row keeps its default. The prefix picks the base of an integer: 0x10 is
  // 16, 0o17 and 017 are both octal (1*8+7 = 15), 0b101 is 5. A single underscore between digits
  // is skipped, so 1_350 is 1350.
  const Case cases[] = {
      {{"-socket", "/tmp/a.sock", "-tun-mtu", "1400"}, "/tmp/a.sock", 1400},
      {{"-socket=/tmp/a.sock", "-tun-mtu=1400"}, "/tmp/a.sock", 1400},
      {{"--socket", "/tmp/a.sock", "--tun-mtu", "1400"}, "/tmp/a.sock", 1400},
      {{"--socket=/tmp/a.sock", "--tun-mtu=1400"}, "/tmp/a.sock", 1400},
      // A value may itself look like a flag or contain '='.
      {{"-socket", "-version", "-tun-mtu", "-5"}, "-version", -5},
      {{"-socket=a=b", "-tun-mtu=0x10"}, "a=b", 16},
      {{"-socket=", "-tun-mtu", "0"}, "", 0},
      {{"-tun-mtu", "0o17"}, "", 15},
      {{"-tun-mtu", "017"}, "", 15},
      {{"-tun-mtu", "0b101"}, "", 5},
      {{"-tun-mtu", "1_350"}, "", 1350},
      {{"-tun-mtu", "+7"}, "", 7},
      {{"-tun-mtu", "-2147483648"}, "", INT_MIN},
      // The last of repeated flags wins.
      {{"-socket", "a", "-socket", "b"}, "b", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A failed parse ends the test here, as the values compared below would mean nothing.
    ASSERT_THAT(f.Parse(c.args), IsOk()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.socket, c.socket) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.mtu, c.mtu) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(f.flags.Args().empty());
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSet, Int64Values) {
  struct Case {
    std::string arg;
    int64_t want;
    const char* error;  // nullptr: parses
  };
  // The rows sit on both edges of the 64-bit range. The minimum has a magnitude one above
  // INT64_MAX, so it must parse although its digits alone would not fit a positive int64_t.
  for (const Case& c : std::vector<Case>{
           {"42", 42, nullptr},
           {"-7", -7, nullptr},
           {"9223372036854775807", INT64_MAX, nullptr},
           {"-9223372036854775808", INT64_MIN, nullptr},
           {"0x7fffffffffffffff", INT64_MAX, nullptr},
           {"3000000000", 3000000000, nullptr},  // beyond an int
           {"9223372036854775808", 0, "value out of range"},
           {"-9223372036854775809", 0, "value out of range"},
           {"4x", 0, "parse error"},
       }) {
    FlagSet flags("t");
    std::ostringstream out;
    flags.SetOutput(out);
    int64_t uid = 0;
    flags.Int64Var(&uid, "uid", 0, "User id");
    std::vector<std::string> args = {"-uid", c.arg};
    Result<void> got = flags.Parse(args);
    if (c.error == nullptr) {
      ASSERT_THAT(got, IsOk()) << c.arg;
      EXPECT_EQ(uid, c.want) << c.arg;
    } else {
      // Only the reason is matched, and uid is left unchecked after a failure.
      EXPECT_THAT(got, HasErrorContaining(c.error)) << c.arg;
    }
  }
  FlagSet flags("t");
  int64_t uid = 0;
  flags.Int64Var(&uid, "uid", 5, "User id");
  std::ostringstream usage;
  flags.PrintDefaults(usage);
  // A 64-bit flag is listed with the same type word as an int flag, and its default appears
  // because 5 is not zero.
  EXPECT_EQ(usage.str(), "  -uid int\n    \tUser id (default 5)\n");
}

TEST(FlagSet, BooleanForms) {
  struct Case {
    std::string arg;
    bool want;
  };
  const Case cases[] = {
      {"-doctor", true},        {"--doctor", true},       {"-doctor=1", true},      {"-doctor=t", true},
      {"-doctor=T", true},      {"-doctor=TRUE", true},   {"-doctor=true", true},   {"-doctor=True", true},
      {"--doctor=true", true},  {"-doctor=0", false},     {"-doctor=f", false},     {"-doctor=F", false},
      {"-doctor=FALSE", false}, {"-doctor=false", false}, {"-doctor=False", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Declaring the flag already stored false, so the opposite of the wanted value is put in
    // afterwards; a parse that wrote nothing would then fail the check.
    f.doctor = !c.want;
    ASSERT_THAT(f.Parse({c.arg}), IsOk()) << c.arg;
    EXPECT_EQ(f.doctor, c.want) << c.arg;
    EXPECT_TRUE(f.flags.IsSet("doctor")) << c.arg;
  }
}

TEST(FlagSet, BooleanTakesNoSeparateValue) {
  Fixture f;
  // A boolean never consumes the next argument, so "false" is a non-flag that ends the flags:
  // doctor becomes true and -version is left unparsed.
  ASSERT_THAT(f.Parse({"-doctor", "false", "-version"}), IsOk());
  EXPECT_TRUE(f.doctor);
  EXPECT_FALSE(f.version);
  EXPECT_EQ(f.flags.Args(), (std::vector<std::string>{"false", "-version"}));
}

TEST(FlagSet, ParseBoolRejectsOtherSpellings) {
  // Called directly, so the error is the bare reason without a flag name. Mixed case such as
  // "tRUE" fails, and blanks are not trimmed.
  for (const char* text : {"", "yes", "no", "tRUE", "On", "2", " true"}) {
    EXPECT_THAT(ParseBool(text), HasError("parse error")) << text;
  }
}

TEST(FlagSet, StopsAtFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool version;
  };
  // Only the first "--" is swallowed; a second one stays in the rest, while a lone "-" and an
  // empty string are kept as ordinary arguments.
  const Case cases[] = {
      {{"run", "-version"}, {"run", "-version"}, false},
      {{"-doctor", "run", "-version"}, {"run", "-version"}, false},
      {{"-", "-version"}, {"-", "-version"}, false},
      {{"--", "-version"}, {"-version"}, false},
      {{"-version", "--", "--", "x"}, {"--", "x"}, true},
      {{"-version", ""}, {""}, true},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_THAT(f.Parse(c.args), IsOk()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.flags.Args(), c.rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.version, c.version) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, RecordsWhichFlagsWereSet) {
  Fixture f;
  // Each value given here equals the default, so only the record of given flags can tell these
  // three from the two left out.
  ASSERT_THAT(f.Parse({"-version=false", "-socket", "", "--tun-mtu=0"}), IsOk());
  EXPECT_TRUE(f.flags.IsSet("socket"));
  EXPECT_TRUE(f.flags.IsSet("version"));
  EXPECT_TRUE(f.flags.IsSet("tun-mtu"));
  EXPECT_FALSE(f.flags.IsSet("dns"));
  EXPECT_FALSE(f.flags.IsSet("doctor"));
  EXPECT_FALSE(f.flags.IsSet("nonexistent"));
  // Sorted by name, although -version came first on the command line.
  EXPECT_EQ(f.flags.SetNames(), (std::vector<std::string>{"socket", "tun-mtu", "version"}));
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An unknown or incomplete flag is reported with one dash however many were typed, while a
  // syntax error repeats the argument as given. "08" fails because the leading zero means octal,
  // which has no digit 8. 2147483648 is one above INT_MAX and is called out of range, as is a
  // number too long for 64 bits; malformed digits are a parse error.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-doctor", "-Socket", "a"}, "flag provided but not defined: -Socket"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"--tun-mtu"}, "flag needs an argument: -tun-mtu"},
      {{"-tun-mtu", "abc"}, "invalid value \"abc\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu="}, "invalid value \"\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", "1.5"}, "invalid value \"1.5\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", "08"}, "invalid value \"08\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", "0x"}, "invalid value \"0x\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", "_1"}, "invalid value \"_1\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", "1__0"}, "invalid value \"1__0\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", "10_"}, "invalid value \"10_\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", " 1"}, "invalid value \" 1\" for flag -tun-mtu: parse error"},
      {{"-tun-mtu", "2147483648"}, "invalid value \"2147483648\" for flag -tun-mtu: value out of range"},
      {{"-tun-mtu", "-2147483649"}, "invalid value \"-2147483649\" for flag -tun-mtu: value out of range"},
      {{"-tun-mtu", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -tun-mtu: value out of range"},
      {{"-doctor=yes"}, "invalid boolean value \"yes\" for -doctor: parse error"},
      {{"-doctor="}, "invalid boolean value \"\" for -doctor: parse error"},
      {{"---socket"}, "bad flag syntax: ---socket"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto result = f.Parse(c.args);
    EXPECT_THAT(result, HasError(c.message)) << ::testing::PrintToString(c.args);
    // An exact comparison: the message, a newline, then the listing, with nothing before or after.
    EXPECT_EQ(f.out.str(), c.message + "\n" + kListing) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, ErrorQuotesValue) {
  Fixture f;
  // The quote and the newline in the value come out as escapes, which keeps the message on one
  // line.
  EXPECT_THAT(f.Parse({"-tun-mtu", "a\"b\n"}), HasError("invalid value \"a\\\"b\\n\" for flag -tun-mtu: parse error"));
}

TEST(FlagSet, HelpRequested) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    Fixture f;
    // Parsing ends at the help flag, so the -doctor after it must stay unset.
    auto result = f.Parse({"-version", arg, "-doctor"});
    ASSERT_THAT(result, HasError("flag: help requested")) << arg;
    EXPECT_NE(As<HelpRequested>(result.error()), nullptr) << arg;
    // A help request prints the listing alone, with no error line in front.
    EXPECT_EQ(f.out.str(), kListing) << arg;
    EXPECT_FALSE(f.doctor);
  }
  // Other errors carry no help marker.
  Fixture f;
  auto result = f.Parse({"-x"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(As<HelpRequested>(result.error()), nullptr);
}

TEST(FlagSet, HelpCanBeAnOrdinaryFlag) {
  FlagSet flags("prog");
  std::ostringstream out;
  flags.SetOutput(out);
  bool help = false;
  // Once declared, the name is treated like any other flag and no longer triggers the listing.
  flags.BoolVar(&help, "help", false, "show help");
  ASSERT_THAT(flags.Parse(std::vector<std::string>{"-help"}), IsOk());
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSet, UsageShowsDefaultsAndOneLetterBooleans) {
  FlagSet flags("prog");
  std::string name, empty;
  int count = 0, zero = 0;
  bool quiet = false, verbose = false;
  flags.StringVar(&name, "name", "a \"b\"", "Name to use");
  flags.StringVar(&empty, "empty", "", "No default");
  flags.IntVar(&count, "count", 3, "How many\ntimes");
  flags.IntVar(&zero, "zero", 0, "Zero default");
  flags.BoolVar(&quiet, "q", true, "Quiet");
  flags.BoolVar(&verbose, "v", false, "Verbose");
  // Defaults reach the variables at declaration, before any Parse.
  EXPECT_EQ(name, "a \"b\"");
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(quiet);
  std::ostringstream out;
  flags.Usage(out);
  // One-letter booleans put their help on the same line after a tab. A line break inside help text
  // gets the usual indentation, and the default follows the last line. String defaults are quoted
  // and escaped, numbers and booleans are plain.
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -count int\n"
            "    \tHow many\n"
            "    \ttimes (default 3)\n"
            "  -empty string\n"
            "    \tNo default\n"
            "  -name string\n"
            "    \tName to use (default \"a \\\"b\\\"\")\n"
            "  -q\tQuiet (default true)\n"
            "  -v\tVerbose\n"
            "  -zero int\n"
            "    \tZero default\n");
}

TEST(FlagSet, RedefinitionFailsParse) {
  FlagSet flags("prog");
  std::ostringstream out;
  flags.SetOutput(out);
  std::string a, b;
  flags.StringVar(&a, "name", "", "first");
  flags.StringVar(&b, "name", "", "second");
  // Declaring returns nothing, so the duplicate is reported by Parse, even with no arguments to
  // read.
  EXPECT_THAT(flags.Parse(std::vector<std::string>{}), HasError("prog flag redefined: name"));
}

}  // namespace
}  // namespace talvoro::base
