// Error values and results: a failing operation returns its value together
// with an error, and the error is either absent or a message text.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace sdsync {

// [[nodiscard]]: an error that nobody looks at is a failure reported as
// success.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error; Ok() says so by name
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

// The success value.
inline Error Ok() { return Error(); }

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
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
  return Error(std::move(m));
}

}  // namespace sdsync
