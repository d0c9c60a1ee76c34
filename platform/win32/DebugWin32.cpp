#include <windows.h>

#include <string>
#include <string_view>

namespace ql::platform {

void WriteSystemDebugOutput(std::string_view text) {
  std::string z(text);
  OutputDebugStringA(z.c_str());
}

}  // namespace ql::platform
