// Command-line flags: a small parser in the manner of Go's flag package.
//
// A FlagSet binds string, integer and boolean flags to variables the caller
// owns. Parse accepts -name value, -name=value and the same with two dashes;
// a boolean flag is set by its bare name or by -name=true / -name=false. A
// lone "--" ends the flags; so does the first argument that is not a flag
// (a lone "-" counts as a non-flag). The set remembers which flags were
// given, so callers can let an explicit value win even when it is empty.
//
// On an error Parse writes the message and the usage listing to the output
// stream (standard error unless set), then returns the error; -h and -help
// print the listing and return an error carrying HelpRequested.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text_out.h"

namespace talvoro::base {

// Payload of the error Parse returns for -h / -help.
struct HelpRequested {};

// Go's strconv.ParseBool: 1, t, T, TRUE, true, True and their false forms.
Result<bool> ParseBool(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a flag bound to `target`, which is set to `default_value` now
  // and must outlive the set. A name declared twice makes Parse fail.
  void StringVar(std::string* target, std::string_view name, std::string default_value, std::string_view help);
  void IntVar(int* target, std::string_view name, int default_value, std::string_view help);
  void Int64Var(int64_t* target, std::string_view name, int64_t default_value, std::string_view help);
  void BoolVar(bool* target, std::string_view name, bool default_value, std::string_view help);

  // Where errors and the usage listing go (standard error unless set; a
  // stream must outlive the set).
  void SetOutput(TextOut out) { output_ = std::move(out); }
  void SetOutput(std::ostream& out) { output_ = StreamOut(out); }
  void SetOutput(TextWriter& out) {
    output_ = [&out](std::string_view text) { out << text; };
  }

  // Parses the arguments that follow the program name.
  Result<void> Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // Names of the flags given on the command line, sorted.
  std::vector<std::string> SetNames() const;

  // "Usage of <name>:" followed by PrintDefaults.
  void Usage(std::ostream& out) const { out << UsageText(); }
  std::string UsageText() const;
  // One entry per flag, sorted by name: "  -name type", then the help text
  // on the next line after four spaces and a tab, with ` (default "x")`
  // when the default is not the zero value.
  void PrintDefaults(std::ostream& out) const { out << DefaultsText(); }
  std::string DefaultsText() const;

 private:
  enum class Kind { kString, kInt, kInt64, kBool };
  struct Flag {
    Kind kind;
    std::string help;
    std::string default_text;  // as the listing shows it; "" for the zero value
    std::function<Result<void>(std::string_view)> set;
  };

  void define(std::string_view name, Flag flag);
  Error fail(std::string message);
  // Parses one flag at args_[pos_]; false when flags have ended.
  Result<bool> parseOne(std::span<const std::string> args, size_t& pos);

  std::string name_;
  TextOut output_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> redefined_;
  std::vector<std::string> rest_;
};

}  // namespace talvoro::base
