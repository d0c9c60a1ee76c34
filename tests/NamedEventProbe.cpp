// The second process of the named-event tests. It reports what it found in OUT: whether it
// created the event and the event's state before any reset (the file is written whole, so that
// a waiting test never reads half of it). It ends closing its own handles only.
//   named_event_probe OUT event NAME [reset] [hold RELEASE]
//     opens NAME; with "reset" resets it; with "hold" keeps it open until the file RELEASE exists
//   named_event_probe OUT threads
//     runs the thread-utility start-up and shutdown
#include <chrono>
#include <string>
#include <thread>

#include "compat/ThreadObjects.h"
#include "platform/Files.h"
#include "platform/NamedEvent.h"

namespace {

void Report(const std::string& out, const std::string& text) {
  (void)ql::platform::WriteWholeFile(out + ".tmp", text);
  (void)ql::platform::RenameFile(out + ".tmp", out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string out = argv[1];
  const std::string mode = argv[2];
  if (mode == "threads") {
    ql::InitThreadObjects();
    const ql::ThreadObjectSet& o = ql::ThreadObjects();
    Report(out, "event=" + std::to_string(o.criticalThreadEvent->Created()) + "," +
                    std::to_string(o.criticalThreadEvent2->Created()) +
                    " eventH=" + std::to_string(o.criticalThreadEventH->Created()) + "\n");
    ql::FinishThreadObjects();
    return 0;
  }
  if (mode != "event" || argc < 4) return 2;
  auto event = ql::platform::NamedEvent::CreateOrOpen(argv[3]);
  if (!event) return 3;
  const bool signalled = event->IsSignalled();  // as found, before any reset
  std::string release;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "reset") event->Reset();
    if (a == "hold" && i + 1 < argc) release = argv[++i];
  }
  Report(out, "created=" + std::to_string(event->Created()) +
                  " signalled=" + std::to_string(signalled) + "\n");
  while (!release.empty() && !ql::platform::FileExists(release))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
