#include <windows.h>

#include <cstring>
#include <string>

#include "platform/ProcessTesting.h"

namespace ql::platform {

namespace {

// Environment names compare without regard to ASCII letter case on Windows.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// One argument quoted for the C runtime's command-line parser.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  ~Impl() {
    if (process != nullptr) CloseHandle(process);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (impl_ && Running()) {
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, INFINITE);
  }
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& extraEnvironment) {
  std::string commandLine = QuoteArgument(program);
  for (const auto& a : args) commandLine += ' ' + QuoteArgument(a);

  // The environment block: this process's variables less the replaced ones, then the extras.
  std::string block;
  if (char* env = GetEnvironmentStringsA(); env != nullptr) {
    for (const char* p = env; *p != '\0'; p += std::strlen(p) + 1) {
      const std::string entry(p);
      const std::string name = entry.substr(0, entry.find('=', 1));
      bool replaced = false;
      for (const auto& extra : extraEnvironment)
        if (SameName(extra.substr(0, extra.find('=')), name)) replaced = true;
      if (!replaced) block += entry + '\0';
    }
    FreeEnvironmentStringsA(env);
  }
  for (const auto& extra : extraEnvironment) block += extra + '\0';
  block += '\0';

  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, block.data(),
                      nullptr, &si, &pi))
    return std::nullopt;
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  return ChildProcess(std::move(impl));
}

bool ChildProcess::Send(Signal signal) {
  if (signal != Signal::Terminate) return false;
  return TerminateProcess(impl_->process, 1) != FALSE;
}

bool ChildProcess::Running() {
  return WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT;
}

int ChildProcess::Wait() {
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) return -1;
  return static_cast<int>(code);
}

// ---------------------------------------------------------------------------------------------

struct NotifyListener::Impl {
  std::string address;
};

NotifyListener::NotifyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NotifyListener::NotifyListener(NotifyListener&&) noexcept = default;
NotifyListener& NotifyListener::operator=(NotifyListener&&) noexcept = default;
NotifyListener::~NotifyListener() = default;

std::optional<NotifyListener> NotifyListener::Create(const std::string&) {
  return std::nullopt;
}

const std::string& NotifyListener::Address() const {
  return impl_->address;
}

std::optional<std::string> NotifyListener::Receive(ChildProcess*) {
  return std::nullopt;
}

}  // namespace ql::platform
