// Test helper: counts in a registry store from a process of its own.
//
//   registry_counter_helper STORE COUNT [print]   increments HKEY_CURRENT_USER
//       "Software\QLTest\Counter" value "Hits" COUNT times (0: until stopped), opening the key for
//       each count; with "print", writes every count the increment returned on a line of its
//       own as soon as it has returned.
//   registry_counter_helper STORE get              prints the counter (0 when missing).
//
// Exit code 0 on success, 1 on any failure.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/Registry.h"

using namespace ql::platform;

namespace {
constexpr const char kKey[] = "Software\\QLTest\\Counter";

int Run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: registry_counter_helper STORE COUNT [print] | STORE get\n");
    return 1;
  }
  SetRegistryStorePath(argv[1]);
  const std::string what = argv[2];
  if (what == "get") {
    std::uint32_t count = 0;
    if (auto k = RegistryKey::Open(RegHive::CurrentUser, kKey, KEY_READ))
      if (auto v = k->Query("Hits"); v && v->type == RegType::Dword) count = DwordFromData(v->data);
    std::printf("%u\n", count);
    return 0;
  }
  const unsigned long total = std::strtoul(what.c_str(), nullptr, 10);
  const bool print = argc > 3 && std::string(argv[3]) == "print";
  for (unsigned long i = 0; total == 0 || i < total; ++i) {
    ql::platform::Status error;
    auto k = RegistryKey::Create(RegHive::CurrentUser, kKey, KEY_ALL_ACCESS, &error);
    if (!k) {
      std::fprintf(stderr, "registry_counter_helper: cannot open the key (error %ld)\n",
                   error.code());
      return 1;
    }
    const std::uint32_t count = k->IncrementDword("Hits");
    if (print) {
      std::printf("%u\n", count);
      std::fflush(stdout);
    }
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registry_counter_helper: %s\n", e.what());
    return 1;
  }
}
