// Command-line flag parsing and the usage listing.
#include "base/flags.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/strings.h"

namespace talvoro::base {
namespace {

// The reasons a value fails to convert, as the flag messages show them.
Error ParseError() { return Error("parse error", Code::kInvalidArgument); }
Error RangeError() { return Error("value out of range", Code::kInvalidArgument); }

// Works without the locale and leaves bytes outside A to Z alone, so negative char values are
// fine, which tolower does not promise.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. So "1_000" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A plain leading 0 needs no case here, since it is itself a digit: "0_7" passes through the
  // loop.
  if (s.size() >= 2 && s[0] == '0' && (LowerASCII(s[1]) == 'b' || LowerASCII(s[1]) == 'o' || LowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = LowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer with an optional sign and base prefix (0x, 0o, 0b, or a leading
// 0 for octal) and underscores between digits, as Go's flag package reads
// integer flags, within [min, max].
Result<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max) {
  std::string_view s = text;
  if (s.empty()) return ParseError();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // The size checks demand something after the two-character prefix. A bare "0x" falls to the
  // octal branch, where 'x' is no octal digit and gives a parse error. "010" reads as 8, and "08"
  // is a parse error.
  if (!s.empty() && s[0] == '0') {
    if (s.size() >= 3 && LowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      // A lone "0", signed or not, has no digits left after its prefix and must not reach the
      // empty check below.
      if (s.empty()) return 0;
    }
  }
  if (s.empty()) return ParseError();
  uint64_t value = 0;
  bool overflow = false;
  for (char raw : s) {
    // Skipped wherever it stands; placement is judged after the loop.
    if (raw == '_') continue;
    char c = LowerASCII(raw);
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return ParseError();
    }
    if (digit >= base) return ParseError();
    // Tests before multiplying, so value never wraps. The scan goes on after an overflow, so a bad
    // character later in the text is still reported as a parse error rather than a range error.
    if (value > (UINT64_MAX - digit) / base) {
      overflow = true;
    } else {
      value = value * base + digit;
    }
  }
  // Takes the whole text, not the stripped s, because the prefix counts as a digit: "0x_1F" is
  // valid (31), but its remainder "_1F" alone would be refused.
  if (!UnderscoresOK(text)) return ParseError();
  if (overflow) return RangeError();
  if (negative) {
    // -min as an unsigned number, without overflowing for INT64_MIN.
    if (value > static_cast<uint64_t>(-(min + 1)) + 1) return RangeError();
    // Subtracting 1 before the cast keeps the magnitude 2^63 within int64_t, and the last -1
    // restores it, giving INT64_MIN. Zero is split off because value - 1 would wrap.
    return value == 0 ? 0 : -static_cast<int64_t>(value - 1) - 1;
  }
  if (value > static_cast<uint64_t>(max)) return RangeError();
  return static_cast<int64_t>(value);
}

}  // namespace

// Matches these spellings exactly; mixed forms such as "tRUE" are parse errors.
Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return ParseError();
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(FileOut(stderr)) {}

// The first definition of a name stays in force. A duplicate is only noted here, since there is no
// result to return, and Parse then fails before it reads any argument.
void FlagSet::define(std::string_view name, Flag flag) {
  if (formal_.contains(name)) {
    redefined_.emplace_back(name);
    return;
  }
  formal_.emplace(std::string(name), std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string default_value, std::string_view help) {
  // Built before default_value is moved from below. An empty default gives an empty text, which
  // DefaultsText leaves out.
  std::string shown = default_value.empty() ? std::string() : Quote(default_value);
  *target = std::move(default_value);
  // The setter holds the raw target pointer, so the target must outlive every Parse call.
  define(name,
         Flag{Kind::kString, std::string(help), std::move(shown), [target](std::string_view value) -> Result<void> {
                *target = std::string(value);
                return Ok();
              }});
}

void FlagSet::IntVar(int* target, std::string_view name, int default_value, std::string_view help) {
  *target = default_value;
  define(name, Flag{Kind::kInt, std::string(help), default_value == 0 ? "" : std::to_string(default_value),
                    [target](std::string_view value) -> Result<void> {
                      // The int bounds make the narrowing cast below lossless. A failed parse
                      // returns here, leaving the target as it was.
                      TRY_ASSIGN(int64_t parsed, parseInteger(value, INT_MIN, INT_MAX));
                      *target = static_cast<int>(parsed);
                      return Ok();
                    }});
}

void FlagSet::Int64Var(int64_t* target, std::string_view name, int64_t default_value, std::string_view help) {
  *target = default_value;
  define(name, Flag{Kind::kInt64, std::string(help), default_value == 0 ? "" : std::to_string(default_value),
                    [target](std::string_view value) -> Result<void> {
                      TRY_ASSIGN(*target, parseInteger(value, INT64_MIN, INT64_MAX));
                      return Ok();
                    }});
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool default_value, std::string_view help) {
  *target = default_value;
  define(name, Flag{Kind::kBool, std::string(help), default_value ? "true" : "",
                    [target](std::string_view value) -> Result<void> {
                      TRY_ASSIGN(*target, ParseBool(value));
                      return Ok();
                    }});
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

std::vector<std::string> FlagSet::SetNames() const {
  std::vector<std::string> names;
  for (const auto& [name, unused] : actual_) names.push_back(name);
  return names;
}

// Prints the message and the usage at once, then returns the same message as an error, so a caller
// that prints the error too shows it twice.
Error FlagSet::fail(std::string message) {
  output_(message + "\n");
  output_(UsageText());
  return Error(std::move(message), Code::kInvalidArgument);
}

// Flags take effect one by one: those before a bad argument have already changed their targets
// when the error returns, and rest_ is then empty. actual_ is not cleared here, so names set by an
// earlier Parse stay set.
Result<void> FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  if (!redefined_.empty()) return fail(fmt::format("{} flag redefined: {}", name_, redefined_.front()));
  size_t pos = 0;
  while (true) {
    TRY_ASSIGN(bool more, parseOne(args, pos));
    if (!more) break;
  }
  // For {"-n", "5", "file"} with an int flag n, pos stops at 2 and rest_ becomes {"file"}.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return Ok();
}

// Handles one flag and moves pos past what it used. False means that the flags have ended, and pos
// is then the first positional argument.
Result<bool> FlagSet::parseOne(std::span<const std::string> args, size_t& pos) {
  if (pos >= args.size()) return false;
  const std::string& arg = args[pos];
  // A lone "-" counts as positional and stays in the rest.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++pos;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(fmt::format("bad flag syntax: {}", arg));
  }
  ++pos;
  bool has_value = false;
  std::string_view value;
  // Splits at the first '=', so "-o=a=b" gives the value "a=b". "-o=" gives an empty value that
  // still counts as provided.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is not defined, so a program may define its own help or h. The
    // payload lets callers tell this from a real mistake through As<HelpRequested>.
    if (name == "help" || name == "h") {
      output_(UsageText());
      return Error("flag: help requested", Code::kInvalidArgument).WithPayload(HelpRequested{});
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  const Flag& flag = it->second;
  if (flag.kind == Kind::kBool) {
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as
    // positional. Turning it off needs "-v=false".
    if (!has_value) value = "true";
    if (auto set = flag.set(value); !set.ok()) {
      return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, set.error()));
    }
  } else {
    if (!has_value && pos < args.size()) {
      // The next argument is taken whatever it looks like, so "-n -5" gives -5, and a flag-like
      // word becomes the value.
      value = args[pos++];
      has_value = true;
    }
    if (!has_value) return fail(fmt::format("flag needs an argument: -{}", name));
    if (auto set = flag.set(value); !set.ok()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, set.error()));
    }
  }
  // Recorded only once the setter has succeeded, and even if the value equals the default.
  actual_[std::string(name)] = true;
  return true;
}

std::string FlagSet::UsageText() const { return "Usage of " + name_ + ":\n" + DefaultsText(); }

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    switch (flag.kind) {
      case Kind::kString:
        line += " string";
        break;
      case Kind::kInt:
        line += " int";
        break;
      case Kind::kInt64:
        line += " int";
        break;
      case Kind::kBool:
        break;
    }
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text are indented to line up with the first.
    for (char c : flag.help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!flag.default_text.empty()) line += " (default " + flag.default_text + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace talvoro::base
