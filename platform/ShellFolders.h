// The machine's well-known folders: shell folders by their Windows id (CSIDL), the Windows and
// system directories, and the logical drives.
//
// Windows: SHGetSpecialFolderLocation + SHGetPathFromIDListA (released with CoTaskMemFree),
// GetWindowsDirectoryA and GetSystemDirectoryA (511-byte buffers), GetLogicalDrives and
// GetDriveTypeA.
//
// POSIX: a shell folder is its XDG or home-folder counterpart where one exists, and empty
// otherwise:
//   CSIDL_PROFILE (40)                          $HOME
//   CSIDL_APPDATA (26)                          $XDG_CONFIG_HOME, else ~/.config
//   CSIDL_LOCAL_APPDATA (28)                    $XDG_DATA_HOME, else ~/.local/share
//   CSIDL_DESKTOP (0), CSIDL_DESKTOPDIRECTORY (16)
//                                               XDG_DESKTOP_DIR, else ~/Desktop
//   CSIDL_PERSONAL (5), CSIDL_MYDOCUMENTS (12)  XDG_DOCUMENTS_DIR, else ~/Documents
//   CSIDL_MYMUSIC (13)                          XDG_MUSIC_DIR, else ~/Music
//   CSIDL_MYVIDEO (14)                          XDG_VIDEOS_DIR, else ~/Videos
//   CSIDL_TEMPLATES (21)                        XDG_TEMPLATES_DIR, else ~/Templates
//   CSIDL_STARTUP (7)                           the autostart folder of the user's config folder
//   CSIDL_PROGRAMS (2)                          the applications folder of the user's data folder
//   CSIDL_COMMON_APPDATA (35)                   the first of $XDG_CONFIG_DIRS, else /etc/xdg: the
//                                               machine-wide settings, as the Windows folder is
//   CSIDL_COMMON_STARTUP (24)                   its autostart folder
//   CSIDL_COMMON_PROGRAMS (23)                  /usr/share/applications
//   CSIDL_FONTS (20)                            /usr/share/fonts
// The XDG_*_DIR folders come from user-dirs.dirs in the user's config folder. The Windows and
// system directories are empty, and there are no logical drives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ql::platform {

// The folder's path, or empty when the folder id has none here or the lookup fails.
std::string ShellFolderPath(int folderId);

// Empty on failure (and always on POSIX).
std::string WindowsDirectory();
std::string SystemDirectory();

// Bit n set: drive letter 'A' + n exists.
std::uint32_t LogicalDriveMask();

// The drive's type, with the Windows values (DRIVE_FIXED = 3), for a root such as "C:\".
inline constexpr std::uint32_t kDriveFixed = 3;
std::uint32_t DriveType(std::string_view root);

}  // namespace ql::platform
