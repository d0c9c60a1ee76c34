// Install and remove for the Linux service host: a systemd unit file, enabled with systemctl
// when it goes to the system's unit folder (or linked into multi-user.target.wants by hand in
// any other folder). Starting, querying and controlling an installed service is systemctl's.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ServiceControl.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/ServicePosix.h"

extern char** environ;

namespace ql::platform {

namespace {

using posix_service::Fd;

constexpr std::string_view kAlreadyExists = "The specified service already exists";
constexpr std::string_view kDoesNotExist =
    "The specified service does not exist as an installed service";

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
  return Status::OK();
}

}  // namespace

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
    return Status::OK();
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
  return Status::OK();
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
  return Status::OK();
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

}  // namespace ql::platform
