#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/DefaultPaths.h"

namespace ql::platform {

namespace {

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "/tmp";
}

}  // namespace

std::string DefaultUpdateLogPath() {
  if (geteuid() == 0) return "/var/log/qlfirewall/QLUpdate.log";
  std::string state;
  // Only an absolute XDG_STATE_HOME counts, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
    state = xdg;
  else
    state = HomeDirectory() + "/.local/state";
  return state + "/qlfirewall/QLUpdate.log";
}

}  // namespace ql::platform
