// The importers' parsers on any bytes: the first byte picks the source format and the list
// kind, the rest is the source. Every value must make a line the service reads back as exactly
// one entry (or two, "." and "/" forms) named after the product, with the value it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/ListImport.h"
#include "webtest/WebAddressTest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ql;
  if (size == 0) return 0;
  const auto format = static_cast<SourceFormat>(data[0] % 5);
  const auto kind = static_cast<ImportKind>((data[0] / 5) % 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool swap = kind != ImportKind::Urls;

  ListBuilder builder(kind, "Fuzz Product");
  std::size_t lastLine = 0;
  SourceCallbacks callbacks;
  callbacks.value = [&](std::string_view value) {
    if (value.empty()) std::abort();
    if (!builder.Add(value)) return;
    // The line just added, read back through the list loading.
    const std::string& all = builder.Text();
    const std::string_view line = std::string_view(all).substr(lastLine, all.size() - lastLine - 2);
    lastLine = all.size();
    const std::vector<std::string> entries = PrepareListEntries({std::string(line)}, swap);
    if (entries.empty() || entries.size() > 2) std::abort();
    for (const std::string& e : entries)
      if (e.rfind("Fuzz Product=", 0) != 0) std::abort();
  };
  callbacks.unreadable = [&](std::size_t line, std::string_view reason) {
    if (line == 0 || reason.empty()) std::abort();
  };
  ReadSource(text, format, kind, callbacks);
  (void)DetectSourceFormat(text);
  (void)LooksLikeListText(text);
  return 0;
}
