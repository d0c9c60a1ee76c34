// List files as text: reading and deciphering a file, cutting its text into lines, and the rules
// that turn a line into list entries. One splitter and one set of rules serve the engine's
// loader, the tools and the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"
#include "support/AsciiText.h"

namespace ql {

// Reads and deciphers a whole list file; nothing when no file exists at path, or when it cannot
// be read (then *status says why; it stays ok for a missing file).
std::optional<std::string> ReadEncryptedListText(const std::string& path, std::string_view keyText,
                                                 platform::Status* status);

// Calls fn(line) for every line of a list file's text: CR LF, CR or LF end a line, the last
// line needs no end, and a NUL byte ends the text.
template <class Fn>
void ForEachListTextLine(std::string_view text, Fn&& fn) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    fn(text.substr(pos, end - pos));
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    pos = end;
  }
}

std::vector<std::string> SplitListText(std::string_view text);

// The separators an entry's value begins with: "." (a host and the hosts below it) and "/".
constexpr bool IsEntrySeparator(char c) {
  return c == '.' || c == '/';
}

// What one line of a list file lists: the product name, and the value to match (upper-cased,
// without "HTTP://"). An expanded line stands for two entries, "." + value and then "/" + value;
// otherwise the value (which begins with "." or "/") is the one entry's value as it stands.
struct ListLine {
  std::string_view name;
  std::string_view value;
  bool expanded = false;
  std::size_t number = 0;  // the line's number in the file's text, from 1 (0: not counted)
};

// Turns one line into what it lists, calling fn(const ListLine&) when it lists anything:
// the swap, comment removal, upper-casing of the value, "HTTP://" removal and the "." / "/"
// expansion. valueBuffer is scratch space, reused from line to line.
template <class Fn>
void ListLineEntries(std::string_view line, bool swap, std::string& valueBuffer, Fn&& fn,
                     std::size_t number = 0) {
  const auto split = [](std::string_view l, std::string_view& a, std::string_view& b) {
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) {
      a = b = {};  // a line without "=" has both sides empty
    } else {
      a = l.substr(0, eq);
      b = l.substr(eq + 1);
    }
  };
  ListLine out;
  out.number = number;
  valueBuffer.clear();
  std::string_view first, second;
  split(line, first, second);
  if (swap) {
    // The line becomes Value "=" Name and is split again at its first "=". Comments are
    // recognised after the swap, so a swapped comment holding "=" survives as an entry.
    if (StartsWith(second, "//")) return;
    const std::size_t eq = second.find('=');
    if (eq == std::string_view::npos) {
      out.name = second;
      valueBuffer.append(first);
    } else {
      out.name = second.substr(0, eq);
      valueBuffer.append(second.substr(eq + 1)).append("=").append(first);
    }
  } else {
    if (StartsWith(line, "//")) return;
    out.name = first;
    valueBuffer.append(second);
  }
  for (char& c : valueBuffer) c = AsciiUpper(c);
  std::string_view value = valueBuffer;
  if (value.empty()) return;
  if (StartsWith(value, "HTTP://")) {
    value.remove_prefix(7);
    if (value.empty()) return;
  }
  out.value = value;
  out.expanded = value[0] != '.' && value[0] != '/';
  fn(static_cast<const ListLine&>(out));
}

// Calls fn(std::string_view entry) for each entry a line lists, as Name=Value text: the value as
// it stands, or for an expanded line "." + value and then "/" + value. entry is scratch space.
template <class Fn>
void ForEachLineEntry(const ListLine& l, std::string& entry, Fn&& fn) {
  const auto emit = [&](char prefix) {
    entry.assign(l.name).append("=");
    if (prefix != 0) entry.push_back(prefix);
    entry.append(l.value);
    fn(std::string_view(entry));
  };
  if (!l.expanded) return emit(0);
  emit('.');
  emit('/');
}

// Calls fn(const ListLine&) for every line of a list file's text that lists anything.
template <class Fn>
void ForEachListLine(std::string_view text, bool swap, Fn&& fn) {
  std::string buffer;
  std::size_t number = 0;
  ForEachListTextLine(
      text, [&](std::string_view line) { ListLineEntries(line, swap, buffer, fn, ++number); });
}

// The entries of lines of a list file, as Name=Value lines in list order.
std::vector<std::string> PrepareListEntries(const std::vector<std::string>& lines, bool swap);

}  // namespace ql
