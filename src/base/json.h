// JSON writing and reading helpers over nlohmann::ordered_json.
//
// Writing: build an ordered object member by member in the record's declared
// order; SetOmitEmpty leaves out empty values; Encode picks compact or
// indented output and optional escaping of <, > and &.
//
// Reading: DecodeFirst reads one value and reports where it ended (callers
// decide whether trailing data matters); ObjectReader fills a record from an
// object: null leaves the zero value, a wrong type is an error, and in strict
// mode an unknown key is an error. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace talvoro::base {

using Json = nlohmann::ordered_json;

struct EncodeOptions {
  int indent = -1;           // -1: compact; 2: two-space indentation
  bool escape_html = false;  // write <, >, & as \u003c, \u003e, \u0026
};

// Never throws: invalid UTF-8 in strings is replaced by U+FFFD.
std::string Encode(const Json& value, EncodeOptions options = {});

// Members left out when empty: "", 0, false, null and []. A present record
// (even {}) is written.
void SetOmitEmpty(Json& object, const char* key, const std::string& value);
void SetOmitEmpty(Json& object, const char* key, int64_t value);
void SetOmitEmpty(Json& object, const char* key, bool value);
void SetOmitEmpty(Json& object, const char* key, Json value);
// Lists written as null when empty (a nil list), or as the list.
Json StringListOrNull(const std::vector<std::string>& values);
Json StringList(const std::vector<std::string>& values);

// Values nested deeper than this are refused ("json: exceeded max depth"):
// copying and comparing such values recurses once per level.
inline constexpr int kMaxJsonDepth = 1000;

struct Decoded {
  Json value;
  size_t end = 0;  // offset just past the value in the input
};
// Reads the first JSON value of `text` (leading white space allowed); what
// follows it is not examined. Errors read "json: <reason>".
Result<Decoded> DecodeFirst(std::string_view text);
// True when only white space remains after `offset`.
bool OnlyWhitespaceAfter(std::string_view text, size_t offset);
// Reads exactly one JSON value; anything but white space after it fails with
// "json: trailing data after top-level value".
Result<Json> DecodeOne(std::string_view text);

// The JSON type name used in messages: "string", "number", "bool", ...
std::string_view JsonTypeName(const Json& value);

class ObjectReader {
 public:
  enum class Keys {
    kExact,           // keys match exactly
    kCaseInsensitive  // exact match first, then without regard to case
  };

  // `what` names the record in messages ("Options"). A non-object value
  // (other than null, which reads as an empty object) is an error at Finish.
  ObjectReader(const Json& object, std::string_view what, Keys keys = Keys::kExact, bool strict = false);
  // The reader refers to the object; it must outlive the reader.
  ObjectReader(Json&&, std::string_view, Keys = Keys::kExact, bool = false) = delete;

  // Reads a member into `out` when present and not null. Supported: bool,
  // integers (no fractions, range-checked), double, std::string, Json, and
  // std::vector of those; other types through a free function
  // `Result<void> FromJson(const Json&, T&)` found by argument lookup.
  template <typename T>
  ObjectReader& Get(std::string_view key, T& out) {
    const Json* member = Find(key);
    if (member == nullptr || member->is_null()) return *this;
    if (auto result = Convert(*member, out, key); !result.ok() && !error_) {
      error_ = std::move(result).error();
    }
    return *this;
  }

  // The first error: not an object, a wrong type, or (strict) an unknown key
  // ("json: unknown field \"name\"").
  Result<void> Finish() const;

 private:
  const Json* Find(std::string_view key);
  Error TypeError(const Json& value, std::string_view key, std::string_view type) const;

  Result<void> Convert(const Json& v, bool& out, std::string_view key);
  Result<void> Convert(const Json& v, std::string& out, std::string_view key);
  Result<void> Convert(const Json& v, double& out, std::string_view key);
  Result<void> Convert(const Json& v, Json& out, std::string_view key);
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Result<void> Convert(const Json& v, I& out,
                                                                                   std::string_view key) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(u);
          return Ok();
        }
      } else {
        auto s = v.get<int64_t>();
        if (s >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
            (s < 0 || static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
          out = static_cast<I>(s);
          return Ok();
        }
      }
    }
    return TypeError(v, key, "integer");
  }
  template <typename T>
  Result<void> Convert(const Json& v, std::vector<T>& out, std::string_view key) {
    if (!v.is_array()) return TypeError(v, key, "array");
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].is_null()) continue;
      TRY(Convert(v[i], items[i], key));
    }
    out = std::move(items);
    return Ok();
  }
  template <typename T>
  requires requires(const Json& j, T& t) {
    { FromJson(j, t) } -> std::same_as<Result<void>>;
  }
  Result<void> Convert(const Json& v, T& out, std::string_view key) {
    if (!v.is_object()) return TypeError(v, key, "object");
    auto result = FromJson(v, out);
    if (!result.ok()) return result;
    return Ok();
  }

  const Json& object_;
  std::string what_;
  Keys keys_;
  bool strict_;
  std::vector<std::string> known_;
  std::optional<Error> error_;
};

}  // namespace talvoro::base
