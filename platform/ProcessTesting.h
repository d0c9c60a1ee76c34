// What tests need of the operating system to play the other side of a process: start a second
// program, signal it and collect its exit code; receive what a service reports to its service
// manager. Used by tests only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SocketHandle.h"

namespace ql::platform {

// A started child program. Freeing a child that still runs kills it and waits for its end.
class ChildProcess {
 public:
  // Starts program with the arguments (after the program name). extraEnvironment holds
  // "NAME=value" entries that are added to, or replace, this process's environment. Standard
  // input, output and error are this process's. Nothing when the program cannot be started.
  static std::optional<ChildProcess> Start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& extraEnvironment = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // POSIX signals: SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP. Windows: Terminate ends the
  // process, the others are not available. False when the signal could not be sent.
  enum class Signal { Terminate, Interrupt, User1, User2, HangUp };
  bool Send(Signal signal);

  // Whether the child still runs (a child that has ended is collected here).
  bool Running();
  // Waits for the end; the exit code, or -1 when the child ended by a signal.
  int Wait();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The receiving end of a service manager's notify socket ($NOTIFY_SOCKET): a unix datagram
// socket. POSIX only; Create gives nothing on Windows.
class NotifyListener {
 public:
  // address: a file path, or '@' and a name in the abstract namespace.
  static std::optional<NotifyListener> Create(const std::string& address);

  NotifyListener(NotifyListener&&) noexcept;
  NotifyListener& operator=(NotifyListener&&) noexcept;
  ~NotifyListener();  // closes the socket and removes a path address

  const std::string& Address() const;
  // The next datagram. Blocks until one arrives, or, when sender is given, until that process
  // has ended without sending more: then nothing.
  std::optional<std::string> Receive(ChildProcess* sender = nullptr);

  struct Impl;

 private:
  explicit NotifyListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A pipe that a test writes and the code under test reads as its input (ReadInput and
// PollSockets of SocketPoll.h). POSIX only: nothing defines it on Windows.
class InputPipe {
 public:
  static std::optional<InputPipe> Create();

  InputPipe(InputPipe&&) noexcept;
  InputPipe& operator=(InputPipe&&) noexcept;
  ~InputPipe();  // closes both ends

  SocketHandle ReadEnd() const;
  // Writes all of bytes, waiting while the pipe is full. False when the pipe broke.
  bool Write(std::string_view bytes);
  // The reader then sees the end of its input, once it has read what was written.
  void CloseWriteEnd();

 private:
  InputPipe(int readEnd, int writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

}  // namespace ql::platform
