#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/ProcessTesting.h"

extern char** environ;

namespace ql::platform {

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  bool Reap(bool block) {
    if (reaped) return true;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (r == pid) {
        reaped = true;
        return true;
      }
      if (r == 0) return false;
      if (errno != EINTR) {
        reaped = true;  // not ours to wait for any more
        status = 0;
        return true;
      }
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  if (!impl_->Reap(false)) {
    ::kill(impl_->pid, SIGKILL);
    impl_->Reap(true);
  }
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : extraEnvironment)
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  if (::posix_spawn(&impl->pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return std::nullopt;
  return ChildProcess(std::move(impl));
}

bool ChildProcess::Send(Signal signal) {
  if (impl_->reaped) return false;
  int signo = SIGTERM;
  switch (signal) {
    case Signal::Terminate:
      signo = SIGTERM;
      break;
    case Signal::Interrupt:
      signo = SIGINT;
      break;
    case Signal::User1:
      signo = SIGUSR1;
      break;
    case Signal::User2:
      signo = SIGUSR2;
      break;
    case Signal::HangUp:
      signo = SIGHUP;
      break;
  }
  return ::kill(impl_->pid, signo) == 0;
}

bool ChildProcess::Running() {
  return !impl_->Reap(false);
}

int ChildProcess::Wait() {
  impl_->Reap(true);
  return WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : -1;
}

// ---------------------------------------------------------------------------------------------

struct NotifyListener::Impl {
  int fd = -1;
  std::string address;
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (!address.empty() && address[0] == '/') ::unlink(address.c_str());
  }
};

NotifyListener::NotifyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NotifyListener::NotifyListener(NotifyListener&&) noexcept = default;
NotifyListener& NotifyListener::operator=(NotifyListener&&) noexcept = default;
NotifyListener::~NotifyListener() = default;

std::optional<NotifyListener> NotifyListener::Create(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (address[0] == '@') addr.sun_path[0] = '\0';
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return std::nullopt;
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return std::nullopt;
  impl->address = address;
  return NotifyListener(std::move(impl));
}

const std::string& NotifyListener::Address() const {
  return impl_->address;
}

std::optional<std::string> NotifyListener::Receive(ChildProcess* sender) {
  for (;;) {
    pollfd p{impl_->fd, POLLIN, 0};
    // With a sender, look every so often whether it is still there to send anything.
    const int r = ::poll(&p, 1, sender != nullptr ? 100 : -1);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r > 0) {
      char buf[4096];
      const ssize_t n = ::recv(impl_->fd, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
      if (errno != EINTR) return std::nullopt;
    } else if (r == 0 && sender != nullptr && !sender->Running()) {
      // One last look: it may have sent something just before it ended.
      const ssize_t n = ::recv(impl_->fd, nullptr, 0, MSG_DONTWAIT | MSG_PEEK);
      if (n < 0) return std::nullopt;
    }
  }
}

std::optional<InputPipe> InputPipe::Create() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return InputPipe(ends[0], ends[1]);
}

InputPipe::InputPipe(InputPipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)), writeEnd_(std::exchange(other.writeEnd_, -1)) {}

InputPipe& InputPipe::operator=(InputPipe&& other) noexcept {
  if (this != &other) {
    if (readEnd_ >= 0) ::close(readEnd_);
    if (writeEnd_ >= 0) ::close(writeEnd_);
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
  }
  return *this;
}

InputPipe::~InputPipe() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
}

SocketHandle InputPipe::ReadEnd() const {
  return static_cast<SocketHandle>(readEnd_);
}

bool InputPipe::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(writeEnd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void InputPipe::CloseWriteEnd() {
  if (writeEnd_ >= 0) ::close(std::exchange(writeEnd_, -1));
}

}  // namespace ql::platform
