// The outcome of a platform call that can fail: ok, or the system's text for what went wrong with
// its code where the system gives one (errno on POSIX, the Win32 error code on Windows, and the
// registry's Windows codes on both). A call that yields a value as well takes a Status* out
// parameter or returns the value beside it; exceptions stay where a design raises them (the
// registry's value reads and writes).
//
// A Status is a small value: copy it, return it, compare it. Not ok means failed; a failed status
// always has a message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ql::platform {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status OK() { return Status(); }
  // A failure with the system's text for it. An empty text becomes "error <code>".
  static Status Error(std::string message, long code = 0) {
    if (message.empty()) message = "error " + std::to_string(code);
    return Status(std::move(message), code);
  }

  bool ok() const { return !failed_; }
  // The system's text; empty when ok.
  const std::string& message() const { return message_; }
  // The system's code; 0 when ok or when the failure has no code.
  long code() const { return code_; }
  // "OK", or the message.
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

  bool operator==(const Status&) const = default;

 private:
  Status(std::string message, long code)
      : failed_(true), code_(code), message_(std::move(message)) {}

  bool failed_ = false;
  long code_ = 0;
  std::string message_;
};

}  // namespace ql::platform
