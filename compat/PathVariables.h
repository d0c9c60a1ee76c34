// Path variables: symbolic names for the machine's well-known folders ("<$WINDIR>",
// "<$COMMONAPPDATA>", ...), resolved once at start into two tables:
//
// - PathVariables: one current value per name, as "name=value" lines;
// - PathVariableIndex: every folder that a name has stood for, in the 64-bit and the 32-bit
//   registry view.
//
// The start-up step runs two passes, the first reading the registry in its 64-bit view and the
// second in its 32-bit view, so that on 64-bit Windows a name such as "<$PROGRAMFILES>" collects
// both program-files folders. Sources are the shell folders, the Windows directory queries and
// the registry (through kvoRegistry). Every lookup failure gives an empty value and the next
// source is tried; nothing is reported.
//
// Main thread only: built once at start-up, freed once at shutdown, no lock. Nothing else in the
// program reads the tables.
//
// Key paths here begin with "\" and count from the hive's root.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Registry.h"
#include "support/AsciiText.h"

namespace ql {

// An ordered list of name=value lines. Names compare without regard to case. Reading a name
// gives its first line's value ("" when it has none); writing a name replaces its first line's
// value or appends a line; writing "" removes the name's first line.
class PathVariableList {
 public:
  using Line = std::pair<std::string, std::string>;  // name, value

  std::string Value(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);
  // Appends a line, even when the name has lines already.
  void Add(std::string_view name, std::string_view value);
  const std::vector<Line>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  std::vector<Line> lines_;
};

// An ordered list of names, each with a sorted set of values free of duplicates; values that
// differ only in case count as one (the first one added stays).
class PathVariableTable {
 public:
  using Values = std::set<std::string, AsciiCaseLess>;

  // Adds the name if it is missing; its set.
  Values& Add(std::string_view name);
  // The name's set, or nullptr.
  const Values* Find(std::string_view name) const;
  const std::vector<std::pair<std::string, Values>>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, Values>> entries_;
};

extern PathVariableList PathVariables;
extern PathVariableTable PathVariableIndex;

struct TPathSolveConfig {
  std::int32_t FolderId;  // a shell folder id (CSIDL), or -1 for none
  std::string_view Name;  // without the delimiters "<$" and ">"
};
extern const std::array<TPathSolveConfig, 46> PathSolveConfigs;

struct TPathRegistryUpdaterRecord {
  std::string_view Variable;
  platform::RegHive RootKey;
  std::string_view KeyPath;
  std::string_view ValueName;
  std::uint8_t UserPassOnly;  // read in the 32-bit pass only, in the 32-bit view
  std::uint8_t FromHiveRoot;  // KeyPath counts from the hive's root, not the software root
  std::uint8_t Overwrite;     // read even when the name has a value
  std::string_view Suffix;
  std::string_view CutAt;
};
extern const std::array<TPathRegistryUpdaterRecord, 21> PathRegistryUpdaters;

struct TTemplateCopyRecord {
  std::string_view Target;
  std::string_view Source;
};
extern const std::array<TTemplateCopyRecord, 5> TemplateCopies;

// What the tables are built from, apart from the registry: the shell and the Windows directory
// and drive queries. The default passes every call to platform/ShellFolders.h; tests give a
// machine of their own. The calls raise nothing: a lookup that fails gives "" (or 0).
class PathSolveSystem {
 public:
  virtual ~PathSolveSystem() = default;
  virtual std::string ShellFolder(int folderId) const;
  virtual std::string WindowsDirectory() const;
  virtual std::string SystemDirectory() const;
  virtual std::uint32_t LogicalDrives() const;
  virtual std::uint32_t DriveType(std::string_view root) const;
};
const PathSolveSystem& PlatformPathSolveSystem();

// Collapses doubled backslashes (repeatedly), then removes one trailing backslash: "C:\" gives
// "C:".
std::string NormalizePath(std::string_view path);

// The shell's folder, "" on any failure.
std::string GetShellFolder(int folderId, const PathSolveSystem& system = PlatformPathSolveSystem());
// The shell's folder with the registry and directory fallbacks of a few ids; writes
// "MySpecialDir" to the debug output first, every time.
std::string GetSpecialFolder(int folderId,
                             const PathSolveSystem& system = PlatformPathSolveSystem());
std::string GetWindowsDir(const PathSolveSystem& system = PlatformPathSolveSystem());
std::string GetSystemDir(const PathSolveSystem& system = PlatformPathSolveSystem());
// The control panel's folder below the Windows folder; its name is read from the registry
// ("Systemsteuerung" when it is not there); "C:\Windows\Systemsteuerung" on an error.
std::string GetControlPanelDir(std::string_view windowsDir);

// Fills the name from a registry value: unless the name has a value and overwrite is off, reads
// the value (a failed read changes nothing), cuts it before cutAt (and drops one trailing
// backslash), appends suffix, normalises and writes it; an empty result removes the name's first
// line.
void ReadRegistryVariable(std::string_view name, platform::RegHive hive, std::string_view keyPath,
                          std::string_view valueName, std::uint8_t bits, bool overwrite,
                          std::string_view suffix, std::string_view cutAt);
// If the target has no value, writes the normalised value of the source to it.
void CopyVariableIfEmpty(std::string_view target, std::string_view source);
// Adds the fixed drives C: to W: to the index under "<$FIXEDDRIVES>".
void AddFixedDrives(const PathSolveSystem& system = PlatformPathSolveSystem());
// Adds every line's value to the index; "<$SYSDIR>" also with "\system32" as "\SysWOW64".
void IndexPathVariables();
// One pass, with the registry view bits (64 or 32).
void FillPathVariables(std::uint8_t bits,
                       const PathSolveSystem& system = PlatformPathSolveSystem());

// Start-up: empties both tables, then the 64-bit pass and the 32-bit pass, each followed by
// IndexPathVariables.
void InitPathVariables(const PathSolveSystem& system = PlatformPathSolveSystem());
// Shutdown: frees both tables.
void FinishPathVariables();

}  // namespace ql
