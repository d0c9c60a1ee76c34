// wqltool export on any list text: the first byte picks the format and the zone's name, the rest
// is the Domains list. Whatever the list holds, every line written names one host name of
// lower-case letters, digits, "-" and "_" in labels of 1 to 63 bytes that fits the format's
// limits (a response-policy zone's with the zone's name counted), and the counts add up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/ListExport.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckName(std::string_view name, std::size_t room) {
  Check(!name.empty() && name.size() <= room);
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      Check(label > 0);
      label = 0;
      continue;
    }
    Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    Check(++label <= 63);
  }
  Check(label > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ql;
  if (size == 0) return 0;
  ExportSettings s;
  s.format = static_cast<ExportFormat>(data[0] % 4);
  if (data[0] & 4) s.origin = "z";
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out;
  const ExportReport r = ExportDomainsList(text, s, out);
  Check(r.entries >= r.repeats + r.Skipped());
  Check(r.Partly() <= r.entries - r.Skipped());
  // The lines after the header, each one name in the format's words.
  constexpr std::string_view kHeaderEnds[] = {"@ IN NS localhost.\n", "server:\n",
                                              "# flags answer NXDOMAIN.\n", "export can.\n"};
  const std::string_view header_end = kHeaderEnds[static_cast<std::size_t>(s.format)];
  std::size_t pos = out.find(header_end);
  Check(pos != std::string::npos);
  pos += header_end.size();
  std::size_t lines = 0;
  const std::size_t room = s.format == ExportFormat::Rpz ? 253 - s.origin.size() - 1 : 253;
  while (pos < out.size()) {
    const std::size_t end = out.find('\n', pos);
    Check(end != std::string::npos);
    std::string_view line = std::string_view(out).substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    const auto strip = [&](std::string_view prefix, std::string_view suffix) {
      Check(line.substr(0, prefix.size()) == prefix &&
            line.size() >= prefix.size() + suffix.size() &&
            line.substr(line.size() - suffix.size()) == suffix);
      line = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    };
    // The format's words around the name; "*." in front stands for the names below it.
    constexpr std::string_view kWords[][2] = {{"", " CNAME ."},
                                              {"local-zone: \"", ".\" always_nxdomain"},
                                              {"address=/", "/"},
                                              {"0.0.0.0 ", ""}};
    const auto& words = kWords[static_cast<std::size_t>(s.format)];
    strip(words[0], words[1]);
    const bool below = line.substr(0, 2) == "*." &&
                       (s.format == ExportFormat::Rpz || s.format == ExportFormat::Dnsmasq);
    if (below) line.remove_prefix(2);
    CheckName(line, below ? room - 2 : room);
  }
  Check(lines == r.written);
  return 0;
}
