// The address test engine: five enciphered list files, the cookie, domain and URL queries with
// their verdicts, and the detection counters in the registry.
//
// Concurrency: every query may run on any number of threads at once. The lists are held in an
// immutable snapshot; a query takes the current one without a lock. A URL query first checks the
// list files' modification times; when one changed, the reload builds a new snapshot off to the
// side under the reload mutex (only threads that also saw the change wait for it) and publishes
// it by swapping one pointer. Every thread keeps its own reference to the snapshot it last used
// and takes the new one when the published version number changes. The phishing tables derived
// from the GoodBanks and GoodBankScripts lists belong to the snapshot and are built once per
// change of those lists.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

enum class TDetectionKind : std::uint8_t { dkCookie, dkDomain, dkURL, dkBankHijack, dkPhishing };
inline constexpr std::size_t kDetectionKindCount = 5;

// A set of detection kinds, bit n standing for the kind with ordinal n.
using TDetectionKinds = std::uint8_t;
constexpr TDetectionKinds KindFlag(TDetectionKind k) {
  return static_cast<TDetectionKinds>(1u << static_cast<unsigned>(k));
}

// Registry value names of the counters, by kind.
extern const std::array<std::string_view, kDetectionKindCount> DetectionStatNames;

// The counters' key under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kStatsKeyPath =
    "\\SOFTWARE\\Marrowick Limited\\Trevok - Quellor 2\\Stats\\Browser\\Detected\\";

// List files relative to the base folder, in loading order (one per kind), and whether the two
// sides of their lines are swapped on loading.
struct TListFileInfo {
  std::string_view fileName;
  bool swap;
};
extern const std::array<TListFileInfo, kDetectionKindCount> ListFiles;

// The folder of the program file, ending in a path separator: where the Includes folder is
// looked for unless a setting names another.
std::string ListBaseDir();

// Reads and deciphers a whole list file; nothing when no file exists at path. Errors while
// reading or deciphering are thrown.
std::optional<std::string> ReadEncryptedListText(const std::string& path, std::string_view keyText);

// Reads and deciphers a list file and splits its text into lines (CR LF, CR or LF end a line,
// a NUL byte ends the text). False when no file exists at path. Errors while reading or
// deciphering are thrown.
bool ReadEncryptedList(const std::string& path, std::string_view keyText,
                       std::vector<std::string>& lines);

// Splits text into lines as the list files are read.
std::vector<std::string> SplitListText(std::string_view text);

// Turns the lines of a list file into list entries: the swap, comment removal, upper-casing of
// values, "HTTP://" removal, and the "." / "/" expansion. Entries come out as Name=Value lines.
std::vector<std::string> PrepareListEntries(std::vector<std::string> lines, bool swap);

struct TWebAddressTestSettings {
  // Folder that holds the Includes folder, ending in a separator; empty: ListBaseDir().
  std::string baseDir;
  // The list key text (80 upper-case hex digits); empty: the built-in default.
  std::string keyText;
  // Whether detections are counted in the registry (off for tools that only judge).
  bool countDetections = true;
};

class TWebAddressTest {
 public:
  // Loads every list file present.
  explicit TWebAddressTest(TWebAddressTestSettings settings = {});
  ~TWebAddressTest();
  TWebAddressTest(const TWebAddressTest&) = delete;
  TWebAddressTest& operator=(const TWebAddressTest&) = delete;

  // Answers one query "KIND=VALUE": the HTTP status code, and the verdict in text.
  int TestAddress(std::string_view query, std::string& text);
  // The counters as "Name=Count" lines, each ended by CR LF.
  void GetStatsText(std::string& text);

  // Loads every list file that is newer than its last load.
  void UpdateLists();
  void CountDetection(TDetectionKind kind);

  bool TestCookie(std::string_view value, std::string& product);
  bool TestDomain(std::string_view value, std::string& product);
  bool TestURL(std::string_view value, std::string& product, TDetectionKinds& found);

  // The entries of one list as loaded (Name=Value lines, in list order), and the modification
  // time of its file at its last load (0 before the first).
  std::vector<std::string> Lists(TDetectionKind kind) const;
  double ListDates(TDetectionKind kind) const;

  struct Snapshot;

 private:
  // The current snapshot, as this thread last took it; valid until this thread's next call.
  const Snapshot& Current() const;
  bool ListsChanged(const Snapshot& snap) const;

  const TWebAddressTestSettings settings_;
  const std::uint64_t id_;
  std::atomic<std::uint64_t> version_{0};
  // The published snapshot. Its mutex guards only the copying of this pointer, which queries do
  // only after version_ changed; queries themselves use their thread's copy.
  std::shared_ptr<const Snapshot> Published() const;
  void Publish(std::shared_ptr<const Snapshot> next);
  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::mutex reloadMutex_;
};

}  // namespace ql
