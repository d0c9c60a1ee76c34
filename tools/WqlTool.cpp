#include "tools/WqlTool.h"

#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>

#include "crypto/ListCipher.h"
#include "platform/Files.h"

namespace ql {
namespace {

constexpr int kDone = 0;
constexpr int kFileError = 1;
constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    "Usage: wqltool [--key HEX] encrypt PLAIN OUT\n"
    "       wqltool [--key HEX] decrypt WQL OUT\n"
    "\n"
    "Enciphers a plain-text list into a list file (.wql) as the service reads it, or\n"
    "deciphers a list file back into plain text. Either file name may be \"-\" for standard\n"
    "input or standard output.\n"
    "\n"
    "  --key HEX        the list key as 80 hexadecimal digits (default: the built-in key);\n"
    "                   --list-key HEX is the same\n"
    "  -h, --help       show this text\n";

int Fail(std::ostream& err, int code, std::string_view message) {
  err << "wqltool: " << message << '\n';
  return code;
}

int UsageError(std::ostream& err, std::string_view message) {
  err << "wqltool: " << message << " (see wqltool --help)\n";
  return kUsageError;
}

std::optional<std::string> ReadInput(const std::string& name, std::istream& in) {
  if (name != "-") return platform::ReadWholeFile(name);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool WriteOutput(const std::string& name, std::ostream& out, std::string_view bytes) {
  if (name != "-") return platform::WriteWholeFile(name, bytes);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  std::string keyText(kDefaultListKeyHex);
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage;
      out.flush();
      return kDone;
    }
    std::optional<std::string> keyHex;
    if (a == "--key" || a == "--list-key") {
      if (i + 1 >= args.size()) return UsageError(err, a + " needs a value");
      keyHex = args[++i];
    } else if (a.rfind("--key=", 0) == 0 || a.rfind("--list-key=", 0) == 0) {
      keyHex = a.substr(a.find('=') + 1);
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(err, "unknown option '" + a + "'");
    } else {
      positional.push_back(a);
      continue;
    }
    const std::optional<std::string> key = ListKeyTextFromHex(*keyHex);
    if (!key) {
      return UsageError(err, "the key must be exactly 80 hexadecimal digits, got " +
                                 std::to_string(keyHex->size()) + " characters");
    }
    keyText = *key;
  }
  if (positional.empty()) return UsageError(err, "no command given");
  const std::string& command = positional[0];
  if (command != "encrypt" && command != "decrypt") {
    return UsageError(err, "unknown command '" + command + "', expected encrypt or decrypt");
  }
  if (positional.size() != 3) {
    return UsageError(err, command + " takes an input and an output file name");
  }
  const std::string& inName = positional[1];
  const std::string& outName = positional[2];

  const std::optional<std::string> input = ReadInput(inName, in);
  if (!input) {
    return Fail(err, kFileError,
                inName == "-" ? "cannot read standard input" : "cannot read '" + inName + "'");
  }
  const std::string result = command == "encrypt" ? EncipherListBytes(*input, keyText)
                                                  : DecipherListBytes(*input, keyText);
  if (!WriteOutput(outName, out, result)) {
    return Fail(err, kFileError,
                outName == "-" ? "cannot write standard output" : "cannot write '" + outName + "'");
  }
  return kDone;
}

}  // namespace

int RunWqlTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  try {
    return Run(args, in, out, err);
  } catch (const std::exception& e) {
    // Out of memory for a huge file, or anything else unforeseen: a message, not a crash.
    return Fail(err, kFileError, e.what());
  }
}

}  // namespace ql
