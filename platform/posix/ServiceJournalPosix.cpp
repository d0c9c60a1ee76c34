// The event log of the Linux service host: standard error, with the journal's "<N>" priority
// prefix when standard error is the journal; messages for the user on standard output or error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ServiceControl.h"

namespace ql::platform {

namespace {

// Whether standard error goes to the journal, which then reads a "<N>" priority prefix.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

void WriteLine(std::FILE* stream, std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void WriteEventLog(std::string_view source, MessageKind kind, std::string_view text) {
  std::string line;
  if (StderrIsJournal()) line = kind == MessageKind::Error ? "<3>" : "<6>";
  line += source;
  line += ": ";
  line += text;
  WriteLine(stderr, std::move(line));
}

void ShowServiceMessage(std::string_view /*caption*/, MessageKind kind, std::string_view text) {
  WriteLine(kind == MessageKind::Error ? stderr : stdout, std::string(text));
}

}  // namespace ql::platform
