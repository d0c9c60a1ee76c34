#include <cstdio>
#include <string>
#include <string_view>

namespace ql::platform {

bool DebugOutputEnabled();

void WriteSystemDebugOutput(std::string_view text) {
  if (!DebugOutputEnabled()) return;
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace ql::platform
