// The service host as a Linux system service: signals for controls, systemd's notify socket for
// status, unit files for install and remove, standard error for the event log.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Debug.h"
#include "platform/ServiceControl.h"
#include "platform/posix/PosixError.h"

extern char** environ;

namespace ql::platform {

namespace {

constexpr std::string_view kAlreadyExists = "The specified service already exists";
constexpr std::string_view kDoesNotExist =
    "The specified service does not exist as an installed service";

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

// ---------------------------------------------------------------------------------------------
// Event log and messages

// Whether standard error goes to the journal, which then reads a "<N>" priority prefix.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

void WriteLine(std::FILE* stream, std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// ---------------------------------------------------------------------------------------------
// Status reports

class NotifySink : public ServiceStatusSink {
 public:
  explicit NotifySink(std::string name) : name_(std::move(name)) {
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address != nullptr) address_ = address;
  }

  Status SetStatus(const ServiceStatus& s) override {
    std::string message;
    if (s.state == ServiceState::Running) message += "READY=1\n";
    if (s.state == ServiceState::StopPending) message += "STOPPING=1\n";
    message += "STATUS=";
    message += ServiceStateText(s.state);
    if (address_.empty()) {
      DebugOutput(ServiceStatusReportText(name_, s));
      return Status::Ok();
    }
    return Send(message);
  }

  void LogError(std::string_view text) override { WriteEventLog(name_, MessageKind::Error, text); }

 private:
  Status Send(const std::string& message) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address_.size() >= sizeof addr.sun_path || (address_[0] != '/' && address_[0] != '@')) {
      return Status::Error("Invalid notify socket address: " + address_);
    }
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (socket_.Get() < 0) socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket_.Get() < 0 || ::sendto(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
      return PosixError(errno);
    }
    return Status::Ok();
  }

  std::string name_;
  std::string address_;
  Fd socket_;
};

// ---------------------------------------------------------------------------------------------
// Signals as control codes

// The self-pipe: the handlers write the signal number, the dispatcher's signal thread reads it.
// It lives as long as the process, so that a handler never writes to a closed descriptor.
int g_signalPipe[2] = {-1, -1};
std::once_flag g_signalPipeOnce;
std::atomic<bool> g_dispatcherRunning{false};

constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP};

sigset_t HandledSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kHandledSignals) sigaddset(&set, signo);
  return set;
}

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
  (void)written;  // a full pipe drops the signal; there are plenty queued already
  errno = saved;
}

Status OpenSignalPipe() {
  std::call_once(g_signalPipeOnce, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_signalPipe[0] = fds[0];
      g_signalPipe[1] = fds[1];
    }
  });
  if (g_signalPipe[0] < 0) return Status::Error("Cannot create the signal pipe");
  return Status::Ok();
}

void DrainSignalPipe() {
  unsigned char buf[64];
  while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
}

std::uint32_t ControlForSignal(int signo) {
  switch (signo) {
    case SIGUSR1:
      return kControlPause;
    case SIGUSR2:
      return kControlContinue;
    case SIGHUP:
      return kControlParamChange;
    default:
      return kControlStop;  // SIGTERM, SIGINT
  }
}

// Reads the pipe until it sees the byte 0, the dispatcher's own "end".
void SignalLoop(const ServiceEntry& entry) {
  for (;;) {
    pollfd p{g_signalPipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char buf[64];
    const ssize_t n = ::read(g_signalPipe[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 0) return;
      if (entry.onControl) entry.onControl(ControlForSignal(buf[i]));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Units

std::string TrimSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string UnitDirectory(const ServiceInstallSettings& s) {
  return TrimSlashes(s.unitDirectory.empty() ? std::string(kSystemUnitDirectory) : s.unitDirectory);
}

bool IsSystemUnitDirectory(const std::string& dir) {
  return dir == kSystemUnitDirectory;
}

std::string UnitName(const ServiceInstallSettings& s) {
  return s.name + ".service";
}

constexpr std::string_view kWantsFolder = "multi-user.target.wants";

// One word of a unit's command line, quoted so that systemd hands the program exactly these
// bytes: the characters that systemd would otherwise expand are doubled or escaped, and every
// control character, DEL and every byte from 0x80 up is written as "\xNN". So the unit file is
// plain ASCII: no byte can end the line (systemd also ends one at a lone CR) or make systemd
// drop it as text that is not UTF-8, and a quoted word is never a command separator.
std::string UnitWord(std::string_view word) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : word) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string UnitText(const ServiceInstallSettings& s) {
  std::string exec = UnitWord(s.programPath);
  for (const auto& a : s.arguments) exec += ' ' + UnitWord(a);
  std::string description;
  for (char c : s.displayName) description += (c == '\n' || c == '%') ? ' ' : c;
  return "[Unit]\n"
         "Description=" +
         description +
         "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string FindSystemctl() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/systemctl";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

// Runs systemctl with the arguments; its exit code, or -1 when it could not be run.
int RunSystemctl(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Status WriteNewFile(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.Get() < 0) {
    return errno == EEXIST ? Status::Error(std::string(kAlreadyExists), EEXIST) : PosixError(errno);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Status failed = PosixError(errno);
      fd.Reset();
      ::unlink(path.c_str());
      return failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Status RunServiceDispatcher(const ServiceEntry& entry) {
  if (g_dispatcherRunning.exchange(true)) {
    return Status::Error("The service process could not connect to the service controller");
  }
  if (Status pipe = OpenSignalPipe(); !pipe.ok()) {
    g_dispatcherRunning.store(false);
    return pipe;
  }
  DrainSignalPipe();

  // This thread, and the service threads it starts, keep the control signals blocked; the
  // signal thread alone takes them, so that a handler never runs inside the service's own work.
  const sigset_t handled = HandledSignalSet();
  sigset_t previousMask;
  ::pthread_sigmask(SIG_BLOCK, &handled, &previousMask);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // The others wait while one handler runs: signals pending together would otherwise have their
  // handlers stacked, and the last one set up writes its byte first (a stop overtaking the
  // hang-up sent before it).
  action.sa_mask = handled;
  action.sa_flags = SA_RESTART;
  struct sigaction previous[std::size(kHandledSignals)] = {};
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i)
    ::sigaction(kHandledSignals[i], &action, &previous[i]);

  std::thread signals([&entry, handled] {
    // Now that the handlers are in place: a signal that arrived while the signals were blocked
    // (BlockControlSignals) is delivered here and now.
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    SignalLoop(entry);
  });
  {
    NotifySink sink(entry.name);
    try {
      if (entry.serviceMain) entry.serviceMain(sink);
    } catch (const std::exception& e) {
      sink.LogError(e.what());
    }
  }
  const unsigned char end = 0;
  while (::write(g_signalPipe[1], &end, 1) < 0 && errno == EINTR) {
  }
  signals.join();
  // With the signal thread gone the signals stay blocked, so a late one waits instead of taking
  // its default action while the program tears down; then the handlers and the mask go back.
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i)
    ::sigaction(kHandledSignals[i], &previous[i], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  g_dispatcherRunning.store(false);
  return Status::Ok();
}

void BlockControlSignals() {
  const sigset_t handled = HandledSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::string(path);  // no working folder to resolve against
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  if (path.empty()) return cwd;
  if (cwd.back() != '/') cwd += '/';
  return cwd + std::string(path);
}

Status InstallService(const ServiceInstallSettings& settings) {
  const std::string dir = UnitDirectory(settings);
  const std::string unit = UnitName(settings);
  const std::string unitPath = dir + "/" + unit;
  struct stat st {};
  if (::lstat(unitPath.c_str(), &st) == 0)
    return Status::Error(std::string(kAlreadyExists), EEXIST);
  if (Status written = WriteNewFile(unitPath, UnitText(settings)); !written.ok()) return written;

  const std::string systemctl = IsSystemUnitDirectory(dir) ? FindSystemctl() : std::string();
  if (!systemctl.empty()) {
    RunSystemctl(systemctl, {"daemon-reload"});
    const int rc = RunSystemctl(systemctl, {"enable", unit});
    if (rc != 0) {
      ::unlink(unitPath.c_str());
      RunSystemctl(systemctl, {"daemon-reload"});
      return Status::Error("systemctl enable " + unit + " failed (exit code " + std::to_string(rc) +
                           ")");
    }
    return Status::Ok();
  }
  // What "systemctl enable" does for WantedBy=multi-user.target.
  const std::string wants = dir + "/" + std::string(kWantsFolder);
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) {
    const Status failed = PosixError(errno);
    ::unlink(unitPath.c_str());
    return failed;
  }
  const std::string link = wants + "/" + unit;
  if (::symlink(unitPath.c_str(), link.c_str()) != 0) {
    const Status failed = PosixError(errno);
    ::unlink(unitPath.c_str());
    ::rmdir(wants.c_str());  // only when it is empty
    return failed;
  }
  return Status::Ok();
}

Status UninstallService(const ServiceInstallSettings& settings) {
  const std::string dir = UnitDirectory(settings);
  const std::string unit = UnitName(settings);
  const std::string unitPath = dir + "/" + unit;
  struct stat st {};
  if (::lstat(unitPath.c_str(), &st) != 0) {
    return errno == ENOENT ? Status::Error(std::string(kDoesNotExist), ENOENT) : PosixError(errno);
  }
  const std::string systemctl = IsSystemUnitDirectory(dir) ? FindSystemctl() : std::string();
  if (!systemctl.empty()) {
    const int rc = RunSystemctl(systemctl, {"disable", unit});
    if (rc != 0) {
      return Status::Error("systemctl disable " + unit + " failed (exit code " +
                           std::to_string(rc) + ")");
    }
  } else {
    const std::string wants = dir + "/" + std::string(kWantsFolder);
    const std::string link = wants + "/" + unit;
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) return PosixError(errno);
    ::rmdir(wants.c_str());  // only when it is empty
  }
  if (::unlink(unitPath.c_str()) != 0) return PosixError(errno);
  if (!systemctl.empty()) RunSystemctl(systemctl, {"daemon-reload"});
  return Status::Ok();
}

namespace {
Status NoController() {
  return Status::Error("Service control is systemctl's here");
}
}  // namespace

Status StartInstalledService(std::string_view, ServiceStatus*) {
  return NoController();
}

Status QueryInstalledService(std::string_view, ServiceStatus*) {
  return NoController();
}

Status ControlInstalledService(std::string_view, std::uint32_t, ServiceStatus*) {
  return NoController();
}

void WriteEventLog(std::string_view source, MessageKind kind, std::string_view text) {
  std::string line;
  if (StderrIsJournal()) line = kind == MessageKind::Error ? "<3>" : "<6>";
  line += source;
  line += ": ";
  line += text;
  WriteLine(stderr, std::move(line));
}

void ShowServiceMessage(std::string_view /*caption*/, MessageKind kind, std::string_view text) {
  WriteLine(kind == MessageKind::Error ? stderr : stdout, std::string(text));
}

}  // namespace ql::platform
