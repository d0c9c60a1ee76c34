// Learning of changes in one folder from the system, so that a reader of files there need not
// look at them again and again. POSIX: inotify. Windows: a change notification on the folder.
//
// One thread waits (Wait); any thread may Wake it, ask whether a change is under way (Pending),
// or ask whether an entry is whole by what the system told of it (Whole). Watching may be
// impossible (the folder is missing, the system's watch limit is reached, the file system cannot
// tell): Watch then says why, and the owner falls back to looking at its files itself.
//
// A folder replaced under its name (a symlink switched to another folder, another folder
// renamed in, a file system mounted over it) ends the watch as kLost where the system tells of
// it (POSIX: the parent folder is watched for the name); Replaced looks for it where it does not
// (a mount), for the owner to call now and then.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ql::platform {

class FolderWatch {
 public:
  enum class Event {
    kChanged,  // something in the folder changed (an entry was created, written, renamed,
               // removed or had its attributes changed); also after events were lost
    kWoken,    // Wake was called
    kTimeout,  // the time ran out
    kLost,     // the folder itself went away or was replaced, or the watch failed: watching
               // has stopped
  };

  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching the entries of the folder at path (not its subfolders), replacing any
  // earlier watch. The system's reason when it cannot watch it.
  Status Watch(const std::string& path);
  // Stops watching; Wait still returns on Wake and time-outs.
  void Unwatch();
  bool Watching() const;

  // Waits until a change is seen, Wake is called, or timeoutMs milliseconds have passed (a
  // negative value waits without limit). Changes that arrive together are reported once. For
  // the waiting thread only.
  Event Wait(int timeoutMs);
  // Makes the current or next Wait return kWoken. Safe from any thread.
  void Wake();

  // Whether a change is under way: seen by the system and not yet taken by Wait, or taken by a
  // Wait (kChanged or kLost) and not yet settled by the owner. One non-blocking look at the
  // system's handle; safe from any thread.
  bool Pending() const;
  // The owner has acted on every change its Waits took.
  void Settle();
  // Whether the system holds changes that no Wait has taken yet. One non-blocking look; safe
  // from any thread.
  bool Queued() const;
  // Whether the entry of this name was, by the changes Waits have taken, last renamed into the
  // folder or closed by a writer, with nothing written to it since: its writer is done with it.
  // Changes still queued (Queued) are not known here. Where the system does not tell which
  // entry changed (Windows), never. Safe from any thread.
  bool Whole(std::string_view name) const;
  // Whether the watched path now names another folder than the one watched (or none). One
  // look-up; for the waiting thread.
  bool Replaced() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ql::platform
