// The lists as queries see them: per list, the entries of its file's last load with the index its
// queries use, and the snapshot that holds all six lists (the five block and genuine-site lists
// and the exceptions) with their file states and the phishing tables derived from the good-bank
// lists. Everything here is immutable once built; a snapshot shares the lists that a reload did
// not touch with the one before it, so a reload of one list copies pointers to the others, not
// their entries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/qxPhishing.h"
#include "platform/Files.h"
#include "platform/Status.h"

namespace ql {

inline constexpr std::size_t kListCount = 6;

// How a list is held, by what its queries ask of it.
enum class ListShape : std::uint8_t {
  kContaining,  // Cookies: the first entry whose value contains the query
  kContained,   // Domains, URL-Blacklist: the first entry whose value occurs in the query
  kLines,       // the good-bank lists: their entries as lines, for the phishing tables
  kExceptions,  // the exceptions: hosts and addresses never reported (ExceptionList.h)
};

class ListChunk;
class ExceptionList;

// What one load of a list may hold: the index keeps 32-bit offsets and 24-bit value lengths. A
// load beyond either is refused whole (a list cut short would answer differently from the file).
struct ListLimits {
  static constexpr std::size_t kMaxBytes = (std::size_t{1} << 31) - 1;
  static constexpr std::size_t kMaxValueBytes = (std::size_t{1} << 24) - 1;
  std::size_t maxBytes = kMaxBytes;            // the values (entries) of one load in all
  std::size_t maxValueBytes = kMaxValueBytes;  // one value
};

// The outcome of one load: the entries the list holds after it, and whether it was taken.
struct ListLoadResult {
  std::size_t entries = 0;
  std::size_t ignored = 0;  // kExceptions: lines whose value is no entry (they cover nothing)
  // Ok, or refused (kInvalidInput) with the limit it broke: the list keeps what it held.
  platform::Status status;
};

// An entry that a query found: its product name, and its place in the list, to ask the list
// for the rest (Detail).
struct ListFind {
  std::string_view name;
  std::uint32_t line = 0;
};

// A found entry told in full: the entry as loaded (Name=Value, the value with the separator of
// the form that matched), its line in the list file's deciphered text (from 1), and whether it
// occurs within the span of the text that the caller calls the host proper.
struct ListEntryDetail {
  std::string entry;
  std::size_t fileLine = 0;
  bool inSpan = false;
};

// One list: the entries of the last load of its file, in file order, with their index.
class LoadedList {
 public:
  std::size_t EntryCount() const;
  // The entries as Name=Value lines, in list order.
  std::vector<std::string> Entries() const;
  // kContained: each entry in list order, as its value (beginning with "." or "/") and whether
  // it is compared with the host alone (otherwise with the whole address).
  void ForEachValue(const std::function<void(std::string_view value, bool hostOnly)>& f) const;

  // The product name of the first entry that answers, or nothing.
  // kContaining: the first entry whose value contains needle (not empty).
  std::optional<std::string_view> FirstContaining(std::string_view needle) const;
  // kContained: the first entry occurring in text; entries compared with the host alone count
  // only within text[hostBegin, hostEnd) (a domain query passes the whole text).
  std::optional<std::string_view> FirstIn(std::string_view text, std::size_t hostBegin,
                                          std::size_t hostEnd) const;

  // The same look-ups, answering with the entry found.
  std::optional<ListFind> FindContaining(std::string_view needle) const;
  std::optional<ListFind> FindIn(std::string_view text, std::size_t hostBegin,
                                 std::size_t hostEnd) const;
  // FindIn of each list of count about the same text, into found[i]: the places where entries
  // may start are worked out once for up to kMaxShared of them.
  static constexpr std::size_t kMaxShared = 4;
  static void FindInEach(const LoadedList* const* lists, std::size_t count, std::string_view text,
                         std::size_t hostBegin, std::size_t hostEnd,
                         std::optional<ListFind>* found);
  // What a find of FindIn about the same text and host stands for: of the line's entries, the
  // first that occurs as the look-up compares it; inSpan when it occurs within
  // text[spanBegin, spanEnd) (its separator included, for a "." entry). For FindContaining
  // finds, the entry as it stands, with inSpan true.
  ListEntryDetail Detail(const ListFind& find, std::string_view text, std::size_t hostBegin,
                         std::size_t hostEnd, std::size_t spanBegin, std::size_t spanEnd) const;
  // kExceptions: the exceptions, or null while the list is empty.
  const ExceptionList* Exceptions() const { return exceptions_.get(); }

  // Replaces the list with the entries of a list file's text (deciphered), in file order,
  // leaving out entries that could never come first because an earlier entry has the same value
  // and is compared with the same text. A text beyond the limits is refused: the list keeps
  // what it held, and the result says why.
  ListLoadResult Load(ListShape shape, std::string_view text, bool swap,
                      const ListLimits& limits = {});

 private:
  std::shared_ptr<const ListChunk> chunk_;           // none while the list is empty
  std::shared_ptr<const ExceptionList> exceptions_;  // kExceptions: none while empty
};

// The state of one list file at its last load.
struct ListFileState {
  // The file as it was when last taken: any change of its stamps, size or identity since makes
  // it a change to take (none before the first load).
  platform::FileStatus file;
  double date = 0;  // its local date-time, as ListDates reports it
  // A digest of the deciphered text of the last load the list took (0: none taken, or the last
  // load refused): a file rewritten with the same text keeps the list as it was built.
  std::uint64_t digest = 0;
};

struct ListSnapshot {
  std::uint64_t generation = 0;  // grows with every snapshot the loader builds
  std::array<LoadedList, kListCount> lists;
  std::array<ListFileState, kListCount> files;
  std::shared_ptr<const PhishingTables> tables;
};

}  // namespace ql
