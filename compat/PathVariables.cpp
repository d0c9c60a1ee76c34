#include "compat/PathVariables.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/ShellFolders.h"
#include "platform/Status.h"
#include "support/AsciiText.h"
#include "support/kvoRegistry.h"

namespace ql {

using platform::RegHive;

// Keeps its lines in the order they were added. A name may occur twice, because the 32 pass
// appends to what the 64 pass left; Value and SetValue then work on the first line.
PathVariableList PathVariables;
// One entry per name with the values of both passes. The fixed drives are put only here, not into
// PathVariables.
PathVariableTable PathVariableIndex;

// ---------------------------------------------------------------------------------------------
// Tables

namespace {
// Has no "Software\" in front: FillPathVariables adds softwareRoot, which lets the 32 pass read
// below Wow6432Node.
constexpr std::string_view kShellFolders =
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\";
// Starts at the root of the hive, so its rows need FromHiveRoot; with softwareRoot added,
// "Software\" would stand there twice.
constexpr std::string_view kUserShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\";
constexpr std::string_view kCurrentVersion = "Microsoft\\Windows\\CurrentVersion\\";
constexpr RegHive HKLM = RegHive::LocalMachine;
constexpr RegHive HKCU = RegHive::CurrentUser;
}  // namespace

// Names stand bare here and get their "<$" and ">" in FillPathVariables. A FolderId of -1 means
// that no folder call gives the value: the loop over this table skips the row, and the variable is
// filled by another step, as SYSDRIVE is from <$WINDIR>.
const std::array<TPathSolveConfig, 46> PathSolveConfigs = {{
    {-1, "FIXEDDRIVES"},     {-1, "SYSDRIVE"},
    {36, "WINDIR"},          {-1, "WINDIR2"},
    {37, "SYSDIR"},          {-1, "SYSDIR2"},
    {20, "FONTS"},           {3, "CONTROLS"},
    {-1, "SYSCPLDIR"},       {-1, "PATH"},
    {38, "PROGRAMFILES"},    {43, "COMMONPROGRAMFILES"},
    {62, "PROFILES"},        {40, "PROFILE"},
    {26, "APPDATA"},         {-1, "QUICKLAUNCH"},
    {0, "ADESKTOP"},         {16, "DESKTOP"},
    {6, "FAVORITES"},        {-1, "LOCALSETTINGS"},
    {28, "LOCALAPPDATA"},    {5, "PERSONAL"},
    {12, "MYDOCUMENTS"},     {13, "MYMUSIC"},
    {14, "MYVIDEO"},         {19, "NETHOOD"},
    {27, "PRINTHOOD"},       {8, "RECENT"},
    {9, "SENDTO"},           {11, "STARTMENU"},
    {2, "PROGRAMS"},         {29, "ALTSTARTUP"},
    {7, "STARTUP"},          {21, "TEMPLATES"},
    {35, "COMMONAPPDATA"},   {-1, "COMMONQUICKLAUNCH"},
    {25, "COMMONDESKTOP"},   {46, "COMMONDOCUMENTS"},
    {53, "COMMONMUSIC"},     {55, "COMMONVIDEO"},
    {31, "COMMONFAVORITES"}, {22, "COMMONSTARTMENU"},
    {23, "COMMONPROGRAMS"},  {30, "COMMONALTSTARTUP"},
    {24, "COMMONSTARTUP"},   {45, "COMMONTEMPLATES"},
}};

// Applied from top to bottom after the folder calls. Unlike in PathSolveConfigs, the variable is
// written with its "<$" and ">", since it goes to ReadRegistryVariable unchanged.
const std::array<TPathRegistryUpdaterRecord, 21> PathRegistryUpdaters = {{
    {"<$COMMONDESKTOP>", HKLM, kShellFolders, "Common Desktop", 0, 0, 0, "", ""},
    {"<$COMMONAPPDATA>", HKLM, kShellFolders, "Common AppData", 0, 0, 0, "", ""},
    {"<$COMMONSTARTUP>", HKLM, kShellFolders, "Common Startup", 0, 0, 0, "", ""},
    {"<$COMMONSTARTMENU>", HKLM, kShellFolders, "Common Start Menu", 0, 0, 0, "", ""},
    {"<$COMMONPROGRAMS>", HKLM, kShellFolders, "Common Programs", 0, 0, 0, "", ""},
    {"<$COMMONFAVORITES>", HKLM, kShellFolders, "Common Favorites", 0, 0, 0, "", ""},
    {"<$COMMONTEMPLATES>", HKLM, kShellFolders, "Common Templates", 0, 0, 0, "", ""},
    {"<$COMMONDOCUMENTS>", HKLM, kShellFolders, "Common Documents", 0, 0, 0, "", ""},
    {"<$COMMONPROGRAMFILES>", HKLM, kCurrentVersion, "CommonFilesDir", 0, 0, 1, "", ""},
    {"<$PROGRAMFILES>", HKLM, kCurrentVersion, "ProgramFilesDir", 0, 0, 1, "", ""},
    {"<$DESKTOP>", HKCU, kUserShellFolders, "Desktop", 1, 1, 0, "", ""},
    {"<$APPDATA>", HKCU, kUserShellFolders, "AppData", 1, 1, 0, "", ""},
    {"<$STARTUP>", HKCU, kUserShellFolders, "Startup", 1, 1, 0, "", ""},
    {"<$STARTMENU>", HKCU, kUserShellFolders, "Start Menu", 1, 1, 0, "", ""},
    {"<$PROGRAMS>", HKCU, kUserShellFolders, "Programs", 1, 1, 0, "", ""},
    {"<$FAVORITES>", HKCU, kUserShellFolders, "Favorites", 1, 1, 0, "", ""},
    {"<$TEMPLATES>", HKCU, kUserShellFolders, "Templates", 1, 1, 0, "", ""},
    {"<$PERSONAL>", HKCU, kUserShellFolders, "Personal", 1, 1, 0, "", ""},
    {"<$LOCALAPPDATA>", HKCU, kUserShellFolders, "Local AppData", 1, 1, 0, "", ""},
    {"<$LOCALSETTINGS>", HKCU, kUserShellFolders, "Local Settings", 1, 1, 0, "", ""},
    {"<$PATH>", HKCU, "Environment\\", "PATH", 0, 1, 0, "", ";"},
}};

// Target first, then source. The copies run after the registry rows, so a source already has its
// registry value, and a target that has a value keeps it.
const std::array<TTemplateCopyRecord, 5> TemplateCopies = {{
    {"<$COMMONALTSTARTUP>", "<$COMMONSTARTUP>"},
    {"<$COMMONSTARTMENU>", "<$STARTMENU>"},
    {"<$COMMONPROGRAMS>", "<$PROGRAMS>"},
    {"<$COMMONFAVORITES>", "<$FAVORITES>"},
    {"<$ALTSTARTUP>", "<$STARTUP>"},
}};

// ---------------------------------------------------------------------------------------------
// The two tables

std::string PathVariableList::Value(std::string_view name) const {
  // The first line of the name decides, even if it is empty and a later one is not. An unknown
  // name and an empty value look the same to the caller.
  for (const auto& line : lines_)
    if (AsciiEqualsIgnoreCase(line.first, name)) return line.second;
  return std::string();
}

// Changes only the first line of the name. An empty value removes that line, after which a second
// line of the same name, if there is one, becomes the one Value finds.
void PathVariableList::SetValue(std::string_view name, std::string_view value) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (!AsciiEqualsIgnoreCase(it->first, name)) continue;
    if (value.empty()) {
      lines_.erase(it);
    } else {
      it->second = value;
    }
    // Has to leave the loop here: after the erase the iterator is no longer valid.
    return;
  }
  if (!value.empty()) Add(name, value);
}

// Does not look for the name first, so a second call with it makes a second line that Value does
// not reach but IndexPathVariables does.
void PathVariableList::Add(std::string_view name, std::string_view value) {
  lines_.emplace_back(std::string(name), std::string(value));
}

// Returns the entry already there or a new one without values, so names stay unique without regard
// to case. Use the reference before the next Add, which may append to entries_.
PathVariableTable::Values& PathVariableTable::Add(std::string_view name) {
  for (auto& entry : entries_)
    if (AsciiEqualsIgnoreCase(entry.first, name)) return entry.second;
  entries_.emplace_back(std::string(name), Values());
  return entries_.back().second;
}

// A null result means the name was never added; a name added without values gives a pointer to an
// empty set. The pointer leads into the table and ends with its Clear.
const PathVariableTable::Values* PathVariableTable::Find(std::string_view name) const {
  for (const auto& entry : entries_)
    if (AsciiEqualsIgnoreCase(entry.first, name)) return &entry.second;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The machine

std::string PathSolveSystem::ShellFolder(int folderId) const {
  return platform::ShellFolderPath(folderId);
}
std::string PathSolveSystem::WindowsDirectory() const {
  return platform::WindowsDirectory();
}
std::string PathSolveSystem::SystemDirectory() const {
  return platform::SystemDirectory();
}
std::uint32_t PathSolveSystem::LogicalDrives() const {
  return platform::LogicalDriveMask();
}
std::uint32_t PathSolveSystem::DriveType(std::string_view root) const {
  return platform::DriveType(root);
}

const PathSolveSystem& PlatformPathSolveSystem() {
  // Static, so the returned reference stays good after the call.
  static const PathSolveSystem system;
  return system;
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

// The folder part of a path: everything before its last path delimiter, or up to and including
// a drive colon or a delimiter that follows another delimiter ("C:\Desktop" gives "C:\").
std::string FolderPart(std::string_view path) {
  const std::size_t i = path.find_last_of("\\/:");
  if (i == std::string_view::npos) return std::string();
  if (i > 0 && platform::IsPathSeparator(path[i]) && !platform::IsPathSeparator(path[i - 1]) &&
      path[i - 1] != ':')
    return std::string(path.substr(0, i));
  return std::string(path.substr(0, i + 1));
}

// Every occurrence of from (found without regard to case) replaced by to.
std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view from,
                                 std::string_view to) {
  // The lowered copies serve the search alone; the output is cut from text and keeps its case.
  // This relies on AsciiLower leaving the length as it is, so that offsets fit both.
  const std::string lowerText = AsciiLower(text);
  const std::string lowerFrom = AsciiLower(from);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = FindFirst(lowerText, lowerFrom, start);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(start, hit - start));
    out.append(to);
    start = hit + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// ReadRegistryText as a value: the text, or nothing when the key or the value is not there or
// is of another type. The registry layer raises when the read of a value's data itself fails;
// this is the one place here that takes that, as nothing with failed set to why.
std::optional<std::string> ReadText(RegHive hive, std::string_view keyPath,
                                    std::string_view valueName, std::uint8_t bits,
                                    platform::Status* failed = nullptr) {
  try {
    std::string value;
    if (ReadRegistryText(hive, keyPath, valueName, bits, value)) return value;
  } catch (const std::exception& e) {
    if (failed != nullptr) *failed = platform::Status::Error(e.what());
  }
  return std::nullopt;
}

std::string ReadTextOrEmpty(RegHive hive, std::string_view keyPath, std::string_view valueName) {
  return ReadText(hive, keyPath, valueName, 32).value_or(std::string());
}

constexpr std::string_view kQuickLaunch = "\\Microsoft\\Internet Explorer\\Quick Launch";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations

std::string NormalizePath(std::string_view path) {
  std::string out(path);
  // One round halves a run of backslashes, so longer runs need more rounds: four become two, then
  // one. A leading pair shrinks too: "\\server\share" becomes "\server\share".
  while (out.find("\\\\") != std::string::npos) {
    std::string collapsed;
    collapsed.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      collapsed += out[i];
      if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\\') ++i;
    }
    out = std::move(collapsed);
  }
  // Applies to a drive root as well: "C:\" becomes "C:".
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string GetShellFolder(int folderId, const PathSolveSystem& system) {
  return system.ShellFolder(folderId);
}

std::string GetWindowsDir(const PathSolveSystem& system) {
  return system.WindowsDirectory();
}

std::string GetSystemDir(const PathSolveSystem& system) {
  return system.SystemDirectory();
}

std::string GetSpecialFolder(int folderId, const PathSolveSystem& system) {
  platform::DebugOutput("MySpecialDir");
  std::string folder = GetShellFolder(folderId, system);
  if (!folder.empty()) return folder;
  constexpr std::string_view kShell =
      "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\";
  // Reached only when the folder call gave nothing. Ids without a case of their own return the
  // empty string.
  switch (folderId) {
    case 6:
      return ReadTextOrEmpty(HKCU, kShell, "Favorites");
    case 21:
      return ReadTextOrEmpty(HKCU, kShell, "Templates");
    case 31:
      return ReadTextOrEmpty(HKLM, kShell, "Common Favorites");
    case 35:
      // Takes the folder of <$APPDATA> for that of <$COMMONAPPDATA>, with no further fallback if
      // that is empty too.
      return GetShellFolder(26, system);
    case 36:
      return GetWindowsDir(system);
    case 37:
      return GetSystemDir(system);
    case 38:
      return ReadTextOrEmpty(HKLM, "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\",
                             "ProgramFilesDir");
    case 45:
      return ReadTextOrEmpty(HKLM, kShell, "Common Templates");
    case 46:
      return ReadTextOrEmpty(HKLM, kShell, "Common Documents");
    default:
      return folder;
  }
}

std::string GetControlPanelDir(std::string_view windowsDir) {
  constexpr std::string_view kKey =
      "\\Software\\CLASSES\\CLSID\\{21EC2020-3AEA-1069-A2DD-08002B30309D}\\";
  platform::Status failed;
  std::string name = ReadText(HKLM, kKey, "", 32, &failed).value_or(std::string());
  if (name.empty() && failed.ok()) name = ReadText(HKLM, kKey, "", 64, &failed).value_or("");
  if (!failed.ok()) return "C:\\Windows\\Systemsteuerung";
  if (name.empty()) name = "Systemsteuerung";
  return std::string(windowsDir) + "\\" + name;
}

void ReadRegistryVariable(std::string_view name, RegHive hive, std::string_view keyPath,
                          std::string_view valueName, std::uint8_t bits, bool overwrite,
                          std::string_view suffix, std::string_view cutAt) {
  if (!overwrite && !PathVariables.Value(name).empty()) return;
  std::optional<std::string> read = ReadText(hive, keyPath, valueName, bits);
  if (!read) return;
  std::string value = std::move(*read);
  if (!cutAt.empty()) {
    const std::size_t cut = FindFirst(value, cutAt);
    if (cut != std::string::npos) {
      value.resize(cut);
      if (!value.empty() && value.back() == '\\') value.pop_back();
    }
  }
  value += suffix;
  PathVariables.SetValue(name, NormalizePath(value));
}

void CopyVariableIfEmpty(std::string_view target, std::string_view source) {
  if (PathVariables.Value(target).empty())
    PathVariables.SetValue(target, NormalizePath(PathVariables.Value(source)));
}

void AddFixedDrives(const PathSolveSystem& system) {
  // Added before the search, so the name has an entry even if no fixed drive turns up.
  PathVariableTable::Values& drives = PathVariableIndex.Add("<$FIXEDDRIVES>");
  const std::uint32_t mask = system.LogicalDrives();
  // C to W only: A and B are floppy letters, X to Z are left to network and substituted drives.
  for (int bit = 2; bit <= 22; ++bit) {
    if ((mask & (std::uint32_t{1} << bit)) == 0) continue;
    // Bit 2 gives 'C' and bit 22 gives 'W'. The drive type is asked for the root "C:\", but "C:"
    // is what is stored.
    const char letter = static_cast<char>('A' + bit);
    if (system.DriveType(std::string{letter, ':', '\\'}) == platform::kDriveFixed)
      drives.insert(std::string{letter, ':'});
  }
}

void IndexPathVariables() {
  for (const auto& [name, value] : PathVariables.Lines()) {
    PathVariableTable::Values& values = PathVariableIndex.Add(name);
    values.insert(value);
    // Adds the 32-bit twin of the system folder: "C:\Windows\system32" also brings in
    // "C:\Windows\SysWOW64".
    if (name == "<$SYSDIR>") values.insert(ReplaceAllIgnoreCase(value, "\\system32", "\\SysWOW64"));
  }
}

void FillPathVariables(std::uint8_t bits, const PathSolveSystem& system) {
  const bool pass32 = bits == 32;
  if (pass32) AddFixedDrives(system);

  PathVariables.Add("<$LOCALSETTINGS>", "");
  PathVariables.Add("<$WINDIR2>", NormalizePath(GetWindowsDir(system)));
  PathVariables.Add("<$SYSDIR2>", NormalizePath(GetSystemDir(system)));
  PathVariables.Add("<$QUICKLAUNCH>",
                    NormalizePath(GetSpecialFolder(26, system) + std::string(kQuickLaunch)));
  PathVariables.Add("<$COMMONQUICKLAUNCH>",
                    NormalizePath(GetSpecialFolder(35, system) + std::string(kQuickLaunch)));
  for (const auto& row : PathSolveConfigs) {
    if (row.FolderId < 0) continue;
    PathVariables.Add("<$" + std::string(row.Name) + ">",
                      NormalizePath(GetSpecialFolder(row.FolderId, system)));
  }

  std::string softwareRoot = "Software\\";
  if (pass32 && RegistryKeyExists(HKLM, "\\Software\\Wow6432Node\\", 0))
    softwareRoot = "Software\\Wow6432Node\\";

  for (const auto& row : PathRegistryUpdaters) {
    if (row.UserPassOnly && !pass32) continue;
    const std::string keyPath = "\\" + (row.FromHiveRoot ? std::string(row.KeyPath)
                                                         : softwareRoot + std::string(row.KeyPath));
    ReadRegistryVariable(row.Variable, row.RootKey, keyPath, row.ValueName,
                         row.UserPassOnly ? 32 : bits, row.Overwrite != 0, row.Suffix, row.CutAt);
  }

  for (const auto& row : TemplateCopies) CopyVariableIfEmpty(row.Target, row.Source);

  PathVariables.SetValue("<$SYSDRIVE>", PathVariables.Value("<$WINDIR>").substr(0, 2));

  if (PathVariables.Value("<$PROFILE>").empty()) {
    const std::string folder = FolderPart(PathVariables.Value("<$DESKTOP>"));
    if (!folder.empty())
      PathVariables.SetValue("<$PROFILE>", platform::WithoutTrailingSeparator(folder));
  }
  if (PathVariables.Value("<$PROFILES>").empty()) {
    const std::string folder = FolderPart(PathVariables.Value("<$PROFILE>"));
    if (!folder.empty())
      PathVariables.SetValue(
          "<$PROFILES>",
          platform::WithoutTrailingSeparator(std::string(TrimIf(folder, IsAsciiSpaceOrControl))));
  }

  const std::string nt = "\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
  const std::string windows = "\\Software\\Microsoft\\Windows\\CurrentVersion\\";
  ReadRegistryVariable("<$WINDIR>", HKLM, nt, "SystemRoot", 32, false, "", "");
  ReadRegistryVariable("<$WINDIR>", HKLM, nt, "PathName", 32, false, "", "");
  ReadRegistryVariable("<$WINDIR>", HKLM, windows + "Setup\\", "WinDir", 32, false, "", "");
  ReadRegistryVariable("<$WINDIR>", HKLM, windows, "SystemRoot", 32, false, "", "");
  CopyVariableIfEmpty("<$WINDIR2>", "<$WINDIR>");
  const std::string rootNt = "\\" + softwareRoot + "Microsoft\\Windows NT\\CurrentVersion\\";
  const std::string rootWindows = "\\" + softwareRoot + "Microsoft\\Windows\\CurrentVersion\\";
  ReadRegistryVariable("<$TEMP>", HKLM, rootNt, "SystemRoot", bits, false, "\\Temp", "");
  ReadRegistryVariable("<$TEMP>", HKLM, rootNt, "PathName", bits, false, "\\Temp", "");
  ReadRegistryVariable("<$TEMP>", HKLM, rootWindows, "SystemRoot", bits, false, "\\Temp", "");
  ReadRegistryVariable("<$SYSDIR>", HKLM, windows + "Setup\\", "SysDir", 32, false, "", "");
  ReadRegistryVariable("<$SYSDIR>", HKLM, windows + "Installer\\", "InstallerLocation", 32, false,
                       "", "");
  CopyVariableIfEmpty("<$SYSDIR2>", "<$SYSDIR>");

  PathVariables.SetValue("<$SYSCPLDIR>", GetControlPanelDir(PathVariables.Value("<$WINDIR>")));
  CopyVariableIfEmpty("<$CONTROLS>", "<$SYSCPLDIR>");
}

void InitPathVariables(const PathSolveSystem& system) {
  // Emptied first, so that a repeated start does not add to the lines and values of the last one.
  PathVariables.Clear();
  PathVariableIndex.Clear();
  FillPathVariables(64, system);
  // Must run before the 32 pass, which may replace values of the 64 pass in the list; the index
  // keeps them.
  IndexPathVariables();
  FillPathVariables(32, system);
  IndexPathVariables();
}

void FinishPathVariables() {
  PathVariableIndex.Clear();
  PathVariables.Clear();
}

}  // namespace ql
