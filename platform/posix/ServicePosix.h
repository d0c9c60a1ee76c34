// The pieces of the Linux service host (platform/ServiceControl.h) that its sources share:
// a descriptor owner, the status sink over systemd's notify socket, and the control signals.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <string_view>

#include "platform/ServiceControl.h"

namespace ql::platform::posix_service {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Status reports to systemd's notify socket ($NOTIFY_SOCKET), or to the debug output when the
// service does not run under systemd.
class NotifySink : public ServiceStatusSink {
 public:
  explicit NotifySink(std::string name);

  Status SetStatus(const ServiceStatus& s) override;
  void LogError(std::string_view text) override;

 private:
  Status Send(const std::string& message);

  std::string name_;
  std::string address_;
  Fd socket_;
};

// The control signals (stop, pause, continue, parameter change) as the dispatcher takes them:
// a handler writes the signal's number to a pipe that lives as long as the process; a thread of
// the dispatcher reads the pipe and hands each signal on as a control code.
class ControlSignals {
 public:
  static constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP};

  // Opens the pipe (once per process) and empties it of what an earlier dispatcher left.
  static Status Open();
  // Blocks the signals in the calling thread and installs the handlers; the destructor puts the
  // earlier handlers and mask back.
  ControlSignals();
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // Unblocks the signals in the calling thread and hands each one to entry.onControl until
  // EndLoop is called.
  static void Loop(const ServiceEntry& entry);
  static void EndLoop();

 private:
  sigset_t previousMask_;
  struct sigaction previous_[std::size(kHandledSignals)] = {};
};

}  // namespace ql::platform::posix_service
