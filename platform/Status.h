// The outcome of a call that can fail: ok, or a failure of a kind (not found, busy, invalid
// input, refused, I/O) with a text for what went wrong and a code where the system gives one
// (errno on POSIX, the Win32 error code on Windows, and the registry's Windows codes on both).
// The platform's calls return it, and so do the layers above where a caller acts on the kind;
// the words a person reads are made once, where they are printed, from the message. A call that
// yields a value as well takes a Status* out parameter or returns the value beside it;
// exceptions stay where a design raises them (the registry's value reads and writes).
//
// A Status is a small value: copy it, return it, compare it. Not ok means failed; a failed status
// always has a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ql::platform {

// What kind of failure a Status is, for callers that act on it.
enum class StatusKind : std::uint8_t {
  kOk,            // no failure
  kNotFound,      // what was named is not there (a file, a folder, a key)
  kBusy,          // another holder has it now; trying again later may succeed
  kInvalidInput,  // the input cannot be taken as it is; trying again will not help
  kRefused,       // the system refuses it to this user (permissions, a read-only store)
  kIo,            // reading, writing or another system call failed
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status OK() { return Status(); }
  // A failure of the I/O kind with the system's text for it. An empty text becomes
  // "error <code>".
  static Status Error(std::string message, long code = 0) {
    return Failure(StatusKind::kIo, std::move(message), code);
  }
  static Status NotFound(std::string message, long code = 0) {
    return Failure(StatusKind::kNotFound, std::move(message), code);
  }
  static Status Busy(std::string message, long code = 0) {
    return Failure(StatusKind::kBusy, std::move(message), code);
  }
  static Status InvalidInput(std::string message, long code = 0) {
    return Failure(StatusKind::kInvalidInput, std::move(message), code);
  }
  static Status Refused(std::string message, long code = 0) {
    return Failure(StatusKind::kRefused, std::move(message), code);
  }
  // A failure of any kind but kOk (kOk is taken as kIo).
  static Status Failure(StatusKind kind, std::string message, long code = 0) {
    if (message.empty()) message = "error " + std::to_string(code);
    return Status(kind == StatusKind::kOk ? StatusKind::kIo : kind, std::move(message), code);
  }

  bool ok() const { return kind_ == StatusKind::kOk; }
  StatusKind kind() const { return kind_; }
  bool IsNotFound() const { return kind_ == StatusKind::kNotFound; }
  bool IsBusy() const { return kind_ == StatusKind::kBusy; }
  // The system's text; empty when ok.
  const std::string& message() const { return message_; }
  // The system's code; 0 when ok or when the failure has no code.
  long code() const { return code_; }
  // "OK", or the message.
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

  bool operator==(const Status&) const = default;

 private:
  Status(StatusKind kind, std::string message, long code)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  StatusKind kind_ = StatusKind::kOk;
  long code_ = 0;
  std::string message_;
};

}  // namespace ql::platform
