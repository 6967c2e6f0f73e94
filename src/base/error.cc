// Error values: construction from errno, wrapping, joining and inspection.
#include "base/error.h"

#include <cstring>

namespace talvoro::base {

namespace {

// Several errno values share a code, and one not listed becomes kUnknown; Errno stores the number
// as well, so IsErrno can still tell them apart. On Linux EWOULDBLOCK equals EAGAIN and needs no
// case of its own.
Code CodeForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
      return Code::kNotFound;
    case EEXIST:
      return Code::kExists;
    case EAGAIN:
      return Code::kWouldBlock;
    case EACCES:
    case EPERM:
      return Code::kPermission;
    case EINVAL:
      return Code::kInvalidArgument;
    case ETIMEDOUT:
      return Code::kDeadlineExceeded;
    case ECANCELED:
      return Code::kCanceled;
    case EFBIG:
    case E2BIG:
    case EMSGSIZE:
      return Code::kTooLarge;
    case EPIPE:
    case EBADF:
    case ECONNRESET:
      return Code::kClosed;
    default:
      return Code::kUnknown;
  }
}

std::string ErrnoText(int err) {
  // The text is copied into the returned std::string before this buffer goes out of scope.
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kUnknown:
      return "unknown";
    case Code::kNotFound:
      return "not found";
    case Code::kExists:
      return "exists";
    case Code::kCanceled:
      return "canceled";
    case Code::kDeadlineExceeded:
      return "deadline exceeded";
    case Code::kWouldBlock:
      return "would block";
    case Code::kInvalidArgument:
      return "invalid argument";
    case Code::kPermission:
      return "permission denied";
    case Code::kTooLarge:
      return "too large";
    case Code::kClosed:
      return "closed";
    case Code::kUnavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "unknown";
}

Error::Error(std::string message, Code code)
    : node_(std::make_shared<Node>(Node{std::move(message), code, 0, {}, {}})) {}

Error Error::Errno(int err, std::string_view op) {
  auto node = std::make_shared<Error::Node>();
  node->message = op.empty() ? ErrnoText(err) : fmt::format("{}: {}", op, ErrnoText(err));
  node->code = CodeForErrno(err);
  node->sys_errno = err;
  return Error(std::move(node));
}

// The path becomes part of the operation's name: "open" and "/x" with ENOENT give "open /x: No
// such file or directory".
Error Error::PathErrno(int err, std::string_view op, std::string_view path) {
  return Errno(err, fmt::format("{} {}", op, path));
}

// This error's own code wins over those of its causes. A plain wrapper has none, so a kNotFound
// error wrapped twice still gives kNotFound.
Code Error::code() const {
  if (node_->code != Code::kUnknown) return node_->code;
  for (const Error& cause : node_->causes) {
    Code c = cause.code();
    if (c != Code::kUnknown) return c;
  }
  return Code::kUnknown;
}

int Error::sys_errno() const {
  if (node_->sys_errno != 0) return node_->sys_errno;
  for (const Error& cause : node_->causes) {
    if (int e = cause.sys_errno()) return e;
  }
  return 0;
}

// kUnknown leaves the wrapper without a code of its own, so code() goes on to the cause.
Error Wrap(const Error& cause, std::string_view context) { return WrapCode(cause, context, Code::kUnknown); }

// The new code hides the cause's from code(), but Is() still finds both.
Error WrapCode(const Error& cause, std::string_view context, Code code) {
  auto node = std::make_shared<Error::Node>();
  node->message = context.empty() ? cause.message() : fmt::format("{}: {}", context, cause.message());
  node->code = code;
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error WrapWithText(const Error& cause, std::string message) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error Join(const std::vector<Error>& errors) {
  // A single error is returned as it is, keeping its own code and payload at the top instead of
  // one level down.
  if (errors.size() == 1) return errors.front();
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->message += '\n';
    node->message += errors[i].message();
  }
  node->causes = errors;
  return Error(std::move(node));
}

// Searches the whole tree, unlike code(), which stops at the first code found: for a join of
// kCanceled and kNotFound both are true here, while code() gives kCanceled. Asking for kUnknown
// matches any level without a code, a plain wrapper included.
bool Is(const Error& err, Code code) {
  if (err.own_code() == code) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, code)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int sys_errno) {
  if (err.own_errno() == sys_errno) return true;
  for (const Error& cause : err.causes()) {
    if (IsErrno(cause, sys_errno)) return true;
  }
  return false;
}

}  // namespace talvoro::base
