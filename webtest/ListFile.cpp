#include "webtest/ListFile.h"

#include <stdexcept>

#include "crypto/ListCipher.h"
#include "platform/Files.h"

namespace ql {

std::vector<std::string> SplitListText(std::string_view text) {
  std::vector<std::string> lines;
  ForEachListTextLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::optional<std::string> ReadEncryptedListText(const std::string& path,
                                                 std::string_view keyText) {
  if (!platform::FileExists(path)) return std::nullopt;
  platform::Status read;
  std::optional<std::string> bytes = platform::ReadWholeFile(path, &read);
  if (!bytes) throw std::runtime_error("cannot read " + path + ": " + read.message());
  DecipherListBytesInPlace(*bytes, keyText);
  return bytes;
}

std::vector<std::string> PrepareListEntries(const std::vector<std::string>& lines, bool swap) {
  std::vector<std::string> out;
  std::string buffer;
  const auto add = [&](std::string_view name, char prefix, std::string_view value) {
    std::string entry(name);
    entry.append("=");
    if (prefix != 0) entry.push_back(prefix);
    out.push_back(entry.append(value));
  };
  for (const std::string& line : lines)
    ListLineEntries(line, swap, buffer, [&](const ListLine& l) {
      if (!l.expanded) return add(l.name, 0, l.value);
      add(l.name, '.', l.value);
      add(l.name, '/', l.value);
    });
  return out;
}

}  // namespace ql
