// qlreg: reads and changes values of the registry (on POSIX the service's registry store), so
// that the detection counters can be read and values such as the product ID set.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"
#include "support/AsciiText.h"
#include "support/CommandLine.h"

using namespace ql::platform;

namespace {

constexpr const char kHelp[] =
    R"(usage: qlreg [OPTIONS] COMMAND ARGUMENTS

Reads and changes registry values. On Windows this is the system registry; elsewhere it is the
registry store file of the service.

Commands:
  query KEY [NAME]              print the key's values, or only the value NAME
  list KEY                      print the names of the key's subkeys, one a line
  set KEY NAME TYPE DATA        write a value, creating the key if needed
  delete KEY [NAME]             delete the value NAME, or the key itself (it must have no subkeys)

KEY is HIVE\PATH, e.g. "HKLM\SOFTWARE\Marrowick Limited\Trevok - Quellor 2\Stats\Browser\Detected"
(quote it for the shell). HIVE is HKLM or HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER, HKCR or
HKEY_CLASSES_ROOT, HKU or HKEY_USERS (letter case does not matter). An empty NAME ("") is the
key's default value.

TYPE and DATA for set:
  REG_SZ, REG_EXPAND_SZ  DATA is the text (stored with its ending NUL)
  REG_MULTI_SZ           DATA is the strings joined by the separator (see --separator)
  REG_DWORD              DATA is a number 0..4294967295, decimal or hexadecimal with 0x
  REG_BINARY             DATA is hexadecimal digits, two per byte

Output of query: one line per value, NAME<TAB>TYPE<TAB>DATA, in the order the registry lists
them. TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE or
REG_TYPE_<number>. DATA: text up to its first NUL; multi-strings joined by the separator;
REG_DWORD and REG_QWORD in decimal; any other type as lowercase hexadecimal. Bytes below 0x20 and
0x7F in names and text are shown as \xHH.

Options (before the command):
  --registry PATH    the registry store file (not used on Windows)
  --view 32|64       the 32-bit or 64-bit registry view (Windows; one view elsewhere)
  --separator SEP    separator of REG_MULTI_SZ strings (default "|")
  --version          the program's version
  --help             this text

Exit status: 0 done; 1 the key or value does not exist or the registry could not be read or
written; 2 wrong usage.
)";

constexpr int kFailed = 1;

struct Options {
  std::uint32_t view = 0;
  std::string separator = "|";
};

// What qlreg says when a command stops: a command line it cannot follow (exit status 2), or a
// registry that cannot do what was asked (1). Exceptions of the registry layer end in main.
int Misused(std::string_view message) {
  return ql::Misuse(std::cerr, "qlreg", message);
}
int Failed(std::string_view message) {
  return ql::Failure(std::cerr, "qlreg", kFailed, message);
}

struct KeyName {
  RegHive hive;
  std::string path;
};

// The hive and path of "HIVE\\PATH"; nothing for an unknown hive (UnknownHive says which).
std::optional<KeyName> ParseKey(std::string_view text) {
  const size_t p = text.find('\\');
  const std::string_view hive = text.substr(0, p);
  const std::string_view path = p == std::string_view::npos ? "" : text.substr(p + 1);
  struct Hive {
    const char* shortName;
    const char* longName;
    RegHive hive;
  } static constexpr kHives[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", RegHive::LocalMachine},
      {"HKCU", "HKEY_CURRENT_USER", RegHive::CurrentUser},
      {"HKCR", "HKEY_CLASSES_ROOT", RegHive::ClassesRoot},
      {"HKU", "HKEY_USERS", RegHive::Users},
  };
  for (const auto& h : kHives)
    if (ql::AsciiEqualsIgnoreCase(hive, h.shortName) || ql::AsciiEqualsIgnoreCase(hive, h.longName))
      return KeyName{h.hive, std::string(path)};
  return std::nullopt;
}

std::string UnknownHive(std::string_view text) {
  return "unknown hive \"" + std::string(text.substr(0, text.find('\\'))) + "\" in \"" +
         std::string(text) + "\"";
}

std::string TypeName(RegType type) {
  switch (static_cast<std::uint32_t>(type)) {
    case 0:
      return "REG_NONE";
    case 1:
      return "REG_SZ";
    case 2:
      return "REG_EXPAND_SZ";
    case 3:
      return "REG_BINARY";
    case 4:
      return "REG_DWORD";
    case 7:
      return "REG_MULTI_SZ";
    case 11:
      return "REG_QWORD";
    default:
      return "REG_TYPE_" + std::to_string(static_cast<std::uint32_t>(type));
  }
}

std::optional<RegType> ParseType(std::string_view name) {
  struct Entry {
    const char* name;
    RegType type;
  } static constexpr kTypes[] = {
      {"REG_SZ", RegType::Sz},
      {"REG_EXPAND_SZ", RegType::ExpandSz},
      {"REG_MULTI_SZ", RegType::MultiSz},
      {"REG_DWORD", RegType::Dword},
      {"REG_BINARY", RegType::Binary},
  };
  for (const auto& t : kTypes)
    if (ql::AsciiEqualsIgnoreCase(name, t.name)) return t.type;
  return std::nullopt;
}

// Control bytes would break the one-line-per-value output.
std::string Printable(std::string_view text) {
  return ql::EscapeBytes(
      text,
      [](unsigned char c) {
        return ql::ByteEscape{ql::IsAsciiControl(c) ? ql::ByteEscape::kHex : ql::ByteEscape::kKeep};
      },
      ql::HexCase::kLower);
}

std::string Hex(std::string_view data) {
  return ql::HexText(data, ql::HexCase::kLower);
}

std::string DataText(const RegValue& v, const Options& o) {
  std::string_view d = v.data;
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      return Printable(d.substr(0, d.find('\0')));
    case RegType::Dword:
      return std::to_string(DwordFromData(d));
    case RegType::MultiSz: {
      // Strings each ended by a NUL, the list by one more.
      if (!d.empty() && d.back() == '\0') d.remove_suffix(1);
      if (!d.empty() && d.back() == '\0') d.remove_suffix(1);
      std::string out;
      for (bool first = true; !d.empty() || !first; first = false) {
        const size_t end = d.find('\0');
        if (!first) out += o.separator;
        out += Printable(d.substr(0, end));
        if (end == std::string_view::npos) break;
        d.remove_prefix(end + 1);
      }
      return out;
    }
    default:
      if (static_cast<std::uint32_t>(v.type) == 11 && d.size() == 8) {
        std::uint64_t q = 0;
        for (size_t i = 0; i < 8; ++i)
          q |= static_cast<std::uint64_t>(static_cast<unsigned char>(d[i])) << (8 * i);
        return std::to_string(q);
      }
      return Hex(d);
  }
}

// The data of a value of the type written as text; nothing, with why in *problem (invalid
// input), when the text is no such data.
std::optional<std::string> EncodeData(RegType type, std::string_view text, const Options& o,
                                      ql::platform::Status* problem) {
  switch (type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      return std::string(text) + '\0';
    case RegType::MultiSz: {
      std::string out;
      if (!text.empty()) {
        for (;;) {
          const size_t p = o.separator.empty() ? std::string_view::npos : text.find(o.separator);
          out.append(text.substr(0, p));
          out += '\0';
          if (p == std::string_view::npos) break;
          text.remove_prefix(p + o.separator.size());
        }
      }
      out += '\0';
      return out;
    }
    case RegType::Dword: {
      const std::optional<std::uint64_t> value = ql::StartsWithIgnoreCase(text, "0x")
                                                     ? ql::ParseHex(text.substr(2), UINT32_MAX)
                                                     : ql::ParseDecimal(text, UINT32_MAX);
      if (!value) {
        *problem = ql::platform::Status::InvalidInput(
            "REG_DWORD data must be a number 0..4294967295, not \"" + std::string(text) + "\"");
        return std::nullopt;
      }
      return DwordToData(static_cast<std::uint32_t>(*value));
    }
    default: {
      if (text.size() % 2 != 0) {
        *problem =
            ql::platform::Status::InvalidInput("REG_BINARY data needs two hex digits per byte");
        return std::nullopt;
      }
      std::string out;
      for (size_t i = 0; i < text.size(); i += 2) {
        const std::optional<std::uint64_t> value = ql::ParseHex(text.substr(i, 2));
        if (!value) {
          *problem =
              ql::platform::Status::InvalidInput("REG_BINARY data must be hexadecimal digits");
          return std::nullopt;
        }
        out += static_cast<char>(*value);
      }
      return out;
    }
  }
}

std::string OpenFailure(const std::string& keyText, const ql::platform::Status& status) {
  const long error = status.code();
  switch (error) {
    case 2:
      return "key \"" + keyText + "\" does not exist";
    case 5:
      return "access to key \"" + keyText + "\" denied";
    case 1009:
    case 1011:
      return "cannot open the registry store \"" + RegistryStorePath() + "\" (error " +
             std::to_string(error) + ")";
    default:
      return "cannot open key \"" + keyText + "\" (error " + std::to_string(error) + ")";
  }
}

// The key named by keyText, opened (or created) with access in the view of o; nothing, with
// *failure said, when the name is no key's (misuse) or the registry refuses (failed).
std::optional<RegistryKey> OpenKey(const std::string& keyText, std::uint32_t access, bool create,
                                   const Options& o, int* failure) {
  const std::optional<KeyName> k = ParseKey(keyText);
  if (!k) {
    *failure = Misused(UnknownHive(keyText));
    return std::nullopt;
  }
  ql::platform::Status opened;
  std::optional<RegistryKey> key =
      create ? RegistryKey::Create(k->hive, k->path, access | o.view, &opened)
             : RegistryKey::Open(k->hive, k->path, access | o.view, &opened);
  if (!key) *failure = Failed(OpenFailure(keyText, opened));
  return key;
}

int Query(const std::vector<std::string>& args, const Options& o) {
  if (args.size() < 1 || args.size() > 2) return Misused("query takes KEY [NAME]");
  int failure = 0;
  const std::optional<RegistryKey> key = OpenKey(args[0], KEY_QUERY_VALUE, false, o, &failure);
  if (!key) return failure;
  std::vector<std::string> names = key->ValueNames();
  if (args.size() == 2) {
    // Shown as the registry spells it.
    std::string name = args[1];
    for (const std::string& n : names)
      if (ql::AsciiEqualsIgnoreCase(n, name)) name = n;
    names.assign(1, name);
  }
  for (const std::string& name : names) {
    const std::optional<RegValue> v = key->Query(name);
    if (!v) {
      if (args.size() == 2)
        return Failed("value \"" + name + "\" does not exist in \"" + args[0] + "\"");
      continue;  // deleted while we listed
    }
    std::cout << Printable(name) << '\t' << TypeName(v->type) << '\t' << DataText(*v, o) << '\n';
  }
  return 0;
}

int List(const std::vector<std::string>& args, const Options& o) {
  if (args.size() != 1) return Misused("list takes KEY");
  int failure = 0;
  const std::optional<RegistryKey> key =
      OpenKey(args[0], KEY_ENUMERATE_SUB_KEYS, false, o, &failure);
  if (!key) return failure;
  for (const std::string& name : key->SubKeyNames()) std::cout << Printable(name) << '\n';
  return 0;
}

int Set(const std::vector<std::string>& args, const Options& o) {
  if (args.size() != 4) return Misused("set takes KEY NAME TYPE DATA");
  const std::optional<RegType> type = ParseType(args[2]);
  if (!type) return Misused("unknown type \"" + args[2] + "\"");
  ql::platform::Status bad;
  const std::optional<std::string> data = EncodeData(*type, args[3], o, &bad);
  if (!data) return Misused(bad.message());
  int failure = 0;  // an unknown hive is misuse, found before anything is created
  std::optional<RegistryKey> key =
      OpenKey(args[0], KEY_SET_VALUE | KEY_QUERY_VALUE, true, o, &failure);
  if (!key) return failure;
  key->Set(args[1], *type, *data);
  return 0;
}

int Delete(const std::vector<std::string>& args, const Options& o) {
  if (args.size() < 1 || args.size() > 2) return Misused("delete takes KEY [NAME]");
  if (args.size() == 2) {
    int failure = 0;
    std::optional<RegistryKey> key = OpenKey(args[0], KEY_SET_VALUE, false, o, &failure);
    if (!key) return failure;
    if (!key->DeleteValue(args[1]))
      return Failed("value \"" + args[1] + "\" does not exist in \"" + args[0] + "\"");
    return 0;
  }
  const std::optional<KeyName> k = ParseKey(args[0]);
  if (!k) return Misused(UnknownHive(args[0]));
  if (TrimKeyPath(k->path).empty()) return Misused("a hive cannot be deleted");
  if (!RegistryKey::DeleteKey(k->hive, k->path, o.view))
    return Failed("cannot delete key \"" + args[0] + "\": it does not exist or has subkeys");
  return 0;
}

int Run(int argc, char** argv) {
  Options o;
  // The options come before the command: the command's own words (a value's data) may begin
  // with "-".
  ql::CommandLine line(std::vector<std::string>(argv + 1, argv + argc));
  while (line.Next()) {
    if (line.IsHelp()) {
      std::cout << kHelp;
      return 0;
    }
    if (line.IsFlag("--version")) {
      std::cout << "qlreg " QL_VERSION "\n";
      return 0;
    }
    if (!ql::StartsWith(line.Word(), "--")) {
      const std::string command = line.Word();
      const std::vector<std::string> args = line.Rest();
      if (command == "query") return Query(args, o);
      if (command == "list") return List(args, o);
      if (command == "set") return Set(args, o);
      if (command == "delete") return Delete(args, o);
      return Misused("unknown command \"" + command + "\"");
    }
    const std::string option = line.Name();
    const std::string word = line.Word();
    const std::optional<std::string> value = line.Value();
    if (!value) return Misused("option " + word + " needs a value");
    if (option == "--registry") {
      SetRegistryStorePath(*value);
    } else if (option == "--view") {
      if (*value == "32")
        o.view = KEY_WOW64_32KEY;
      else if (*value == "64")
        o.view = KEY_WOW64_64KEY;
      else
        return Misused("--view takes 32 or 64");
    } else if (option == "--separator") {
      if (value->empty()) return Misused("--separator must not be empty");
      o.separator = *value;
    } else {
      return Misused("unknown option " + word);
    }
  }
  return Misused("no command given");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {  // the registry layer's, or memory that ran out
    return Failed(e.what());
  } catch (...) {  // the program's entry: a failure of any type is said, never a crash
    std::cerr << "qlreg: unexpected failure\n";
    return kFailed;
  }
}
