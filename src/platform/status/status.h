// Error values and results: a failing operation returns its value together
// with an error, and the error is either absent or a kind with the exact text
// the log shows. Callers decide on the kind, never on the words.
#pragma once

#include <cassert>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace sdsync {

enum class ErrorKind {
  kOther,       // none of the kinds below
  kNoResponse,  // no answer: resolution, connection, proxy, TLS, a transfer that broke off
  kTimedOut,    // a time limit ran out
  kHttpStatus,  // an answer whose status is not what the caller wanted; http_status() says which
  kDecode,      // a text, document or stream that cannot be read as its format
  kIo,          // a file, process or system call of this host
  kRefused,     // refused by one of our own rules: a limit, an unsafe value, a loop
  kConfig,      // a setting or command line that cannot be used
  kUsage,       // the usage text was asked for instead of a run
};

// [[nodiscard]]: an error that nobody looks at is a failure reported as
// success.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error; Ok() says so by name
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind), set_(true) {}
  // An answer with an unwanted status.
  static Error HttpStatus(long status, std::string message) {
    Error e(ErrorKind::kHttpStatus, std::move(message));
    e.http_status_ = status;
    return e;
  }

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }
  // REQUIRES: an error is held.
  ErrorKind kind() const {
    assert(set_);
    return kind_;
  }
  bool Is(ErrorKind kind) const { return set_ && kind_ == kind; }
  // The status of a kHttpStatus error; 0 otherwise.
  long http_status() const { return http_status_; }
  // The same kind and status with another text (a wording added by a caller).
  Error WithMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  long http_status_ = 0;
  bool set_ = false;
};

// The success value.
inline Error Ok() { return Error(); }

// A value or an error. Built one way: "return value;" on success and
// "return error;" on failure ({value, error} where both go back, as a
// stream read that ends early).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  // REQUIRES: e holds an error.
  Result(Error e) : error(std::move(e)) { assert(error); }  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}

  bool ok() const { return error.ok(); }
};

}  // namespace sdsync


namespace sdsync {

// The system's description of errno value e in lower case, as error texts
// of file operations show it ("no such file or directory").
inline std::string ErrnoText(int e) {
  char buf[256];
  std::string text = strerror_r(e, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// "<op> <path>: <description>", the form of every file operation error.
inline Error PathError(std::string_view op, std::string_view path, int e) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(ErrnoText(e));
  return Error(ErrorKind::kIo, std::move(m));
}

}  // namespace sdsync
