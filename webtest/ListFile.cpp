#include "webtest/ListFile.h"

#include "crypto/ListCipher.h"
#include "platform/Files.h"

namespace ql {

std::vector<std::string> SplitListText(std::string_view text) {
  std::vector<std::string> lines;
  ForEachListTextLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::optional<std::string> ReadEncryptedListText(const std::string& path, std::string_view keyText,
                                                 platform::Status* status) {
  *status = platform::Status();
  if (!platform::FileExists(path)) return std::nullopt;
  std::optional<std::string> bytes = platform::ReadWholeFile(path, status);
  if (!bytes) return std::nullopt;
  DecipherListBytesInPlace(*bytes, keyText);
  return bytes;
}

std::vector<std::string> PrepareListEntries(const std::vector<std::string>& lines, bool swap) {
  std::vector<std::string> out;
  std::string buffer, entry;
  for (const std::string& line : lines)
    ListLineEntries(line, swap, buffer, [&](const ListLine& l) {
      ForEachLineEntry(l, entry, [&](std::string_view e) { out.emplace_back(e); });
    });
  return out;
}

}  // namespace ql
