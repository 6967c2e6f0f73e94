// Errors as values: Error, Result<T>, wrapping, joining and the TRY macros.
//
// An Error is an immutable, cheaply copied value: a message, an optional code,
// an optional errno, an optional typed payload and the causes it wraps.
// Wrap(cause, "context") reads "context: cause" and keeps the cause testable
// through Is() and As<T>(); Join() reads as its members' texts, one per line.
#pragma once

#include <any>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace talvoro::base {

enum class Code {
  kUnknown = 0,
  kNotFound,
  kExists,
  kCanceled,
  kDeadlineExceeded,
  kWouldBlock,
  kInvalidArgument,
  kPermission,
  kTooLarge,
  kClosed,
  kUnavailable,
};

std::string_view CodeName(Code code);

class Error {
 public:
  // A plain error with a message (lower-case, no final punctuation).
  explicit Error(std::string message, Code code = Code::kUnknown);

  // An error for a failed system call: "<op>: <strerror(err)>", carrying the
  // errno and the code that matches it (ENOENT -> kNotFound, ...).
  static Error Errno(int err, std::string_view op);
  // Same, for a path operation: "<op> <path>: <strerror(err)>".
  static Error PathErrno(int err, std::string_view op, std::string_view path);

  // Attaches a typed payload that As<T>() can find anywhere in a chain.
  template <typename T>
  Error WithPayload(T payload) const {
    Error copy = *this;
    copy.node_ = std::make_shared<Node>(*node_);
    copy.node_->payload = std::move(payload);
    return copy;
  }

  const std::string& message() const { return node_->message; }
  // The first non-unknown code in this error or its causes (depth first).
  Code code() const;
  // The first errno in this error or its causes, 0 when none.
  int sys_errno() const;
  const std::vector<Error>& causes() const { return node_->causes; }

  // Own code and payload only (no causes).
  Code own_code() const { return node_->code; }
  const std::any& own_payload() const { return node_->payload; }
  int own_errno() const { return node_->sys_errno; }

 private:
  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapCode(const Error& cause, std::string_view context, Code code);
  friend Error Join(const std::vector<Error>& errors);
  friend Error WrapWithText(const Error& cause, std::string message);

  struct Node {
    std::string message;
    Code code = Code::kUnknown;
    int sys_errno = 0;
    std::any payload;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<Node> node_;
};

// "context: cause", keeping the cause.
Error Wrap(const Error& cause, std::string_view context);
// The same with a code of its own.
Error WrapCode(const Error& cause, std::string_view context, Code code);
// An error whose whole text is `message` (which shows the cause's text
// somewhere, as in "<name> failed: <cause>: <output>") and which keeps the
// cause testable.
Error WrapWithText(const Error& cause, std::string message);
// Texts joined by newlines; each member stays a cause. Requires a non-empty list.
Error Join(const std::vector<Error>& errors);

// A formatted plain error: Errorf("invalid TUN mode: {}", mode).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// True when the error or any cause carries the code.
bool Is(const Error& err, Code code);
// True when the error or any cause is exactly this errno.
bool IsErrno(const Error& err, int sys_errno);
// The first payload of type T in the error or its causes, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.own_payload())) return p;
  for (const Error& cause : err.causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// Result<T>: a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<
                            std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                            !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

inline Result<void> Ok() { return {}; }

// Adds context to a failed result, keeping a successful one as it is.
template <typename T>
Result<T> WrapResult(Result<T> result, std::string_view context) {
  if (result.ok()) return result;
  return Wrap(result.error(), context);
}

// The text of a result's error, or "" on success (for messages and tests).
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result.ok() ? std::string() : result.error().message();
}

}  // namespace talvoro::base

template <>
struct fmt::formatter<talvoro::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const talvoro::base::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

#define TALVORO_CONCAT_INNER(a, b) a##b
#define TALVORO_CONCAT(a, b) TALVORO_CONCAT_INNER(a, b)

// Returns the error of a failed Result (of any type) from the enclosing
// function, whose return type must be a Result.
#define TRY(expr)                                    \
  do {                                               \
    auto&& talvoro_try_result_ = (expr);             \
    if (!talvoro_try_result_.ok()) {                 \
      return std::move(talvoro_try_result_).error(); \
    }                                                \
  } while (false)

// TRY_ASSIGN(auto fd, OpenSomething()); declares or assigns `lhs` from the
// value of a successful Result, and returns the error of a failed one.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(TALVORO_CONCAT(talvoro_try_value_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) {                      \
    return std::move(tmp).error();      \
  }                                     \
  lhs = std::move(tmp).value()
