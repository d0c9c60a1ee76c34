// Shell folders as their XDG and home-folder counterparts (see ShellFolders.h).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/ShellFolders.h"

namespace ql::platform {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string Home() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return std::string();
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string BaseDir(const char* variable, const char* homeRelative) {
  const std::string value = Env(variable);
  if (!value.empty() && value[0] == '/') return value;
  const std::string home = Home();
  return home.empty() ? std::string() : home + "/" + homeRelative;
}

std::string ConfigHome() {
  return BaseDir("XDG_CONFIG_HOME", ".config");
}
std::string DataHome() {
  return BaseDir("XDG_DATA_HOME", ".local/share");
}

std::string ConfigDirsFirst() {
  const std::string dirs = Env("XDG_CONFIG_DIRS");
  const std::string first = dirs.substr(0, dirs.find(':'));
  return !first.empty() && first[0] == '/' ? first : std::string("/etc/xdg");
}

// A folder of user-dirs.dirs (lines such as XDG_DESKTOP_DIR="$HOME/Desktop"), else home +
// fallback.
std::string UserDir(std::string_view key, const char* fallback) {
  const std::string home = Home();
  if (home.empty()) return std::string();
  const std::string config = ConfigHome();
  if (auto text = ReadWholeFile(config + "/user-dirs.dirs")) {
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + start, end - start);
      start = end + 1;
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key ||
          line[key.size()] != '=')
        continue;
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (value.substr(0, 5) == "$HOME") return home + std::string(value.substr(5));
      if (!value.empty() && value[0] == '/') return std::string(value);
    }
  }
  return home + "/" + fallback;
}

}  // namespace

std::string ShellFolderPath(int folderId) {
  switch (folderId) {
    case 40:  // CSIDL_PROFILE
      return Home();
    case 26:  // CSIDL_APPDATA
      return ConfigHome();
    case 28:  // CSIDL_LOCAL_APPDATA
      return DataHome();
    case 0:   // CSIDL_DESKTOP
    case 16:  // CSIDL_DESKTOPDIRECTORY
      return UserDir("XDG_DESKTOP_DIR", "Desktop");
    case 5:   // CSIDL_PERSONAL
    case 12:  // CSIDL_MYDOCUMENTS
      return UserDir("XDG_DOCUMENTS_DIR", "Documents");
    case 13:  // CSIDL_MYMUSIC
      return UserDir("XDG_MUSIC_DIR", "Music");
    case 14:  // CSIDL_MYVIDEO
      return UserDir("XDG_VIDEOS_DIR", "Videos");
    case 21:  // CSIDL_TEMPLATES
      return UserDir("XDG_TEMPLATES_DIR", "Templates");
    case 7: {  // CSIDL_STARTUP
      const std::string config = ConfigHome();
      return config.empty() ? config : config + "/autostart";
    }
    case 2: {  // CSIDL_PROGRAMS
      const std::string data = DataHome();
      return data.empty() ? data : data + "/applications";
    }
    case 35:  // CSIDL_COMMON_APPDATA
      return ConfigDirsFirst();
    case 24:  // CSIDL_COMMON_STARTUP
      return ConfigDirsFirst() + "/autostart";
    case 23:  // CSIDL_COMMON_PROGRAMS
      return "/usr/share/applications";
    case 20:  // CSIDL_FONTS
      return "/usr/share/fonts";
    default:
      return std::string();
  }
}

std::string WindowsDirectory() {
  return std::string();
}
std::string SystemDirectory() {
  return std::string();
}
std::uint32_t LogicalDriveMask() {
  return 0;
}
std::uint32_t DriveType(std::string_view) {
  return 0;
}  // DRIVE_UNKNOWN

}  // namespace ql::platform
