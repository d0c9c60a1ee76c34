// Checks the deciphered text of a list file line by line for what its keeper would want to
// know: lines the service drops, entries that can never be the first match, and script patterns
// that do not compile or that hit the matching limit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webtest/WebAddressTest.h"

namespace ql {

enum class CheckProblemKind {
  NoEquals,      // a line without "=": dropped
  EmptyValue,    // nothing to match: dropped
  CommentEntry,  // a comment holding "=" in a swapped file: read as an entry
  Repeat,        // repeats an earlier line's value: can never win
  Shadowed,      // an earlier entry matches every query this one matches: can never win
  BadPattern,    // a GoodBankScripts pattern that does not compile
  PatternLimit,  // a GoodBankScripts pattern that hits the matching limit on a probe host
  NotAnEntry,    // an Exceptions value that is no host or address: covers nothing
};
inline constexpr std::size_t kCheckProblemKinds = 8;
std::string_view CheckProblemName(CheckProblemKind kind);

struct CheckProblem {
  std::size_t line;  // from 1, in the deciphered text
  CheckProblemKind kind;
  std::string detail;
};

struct CheckReport {
  std::size_t lines = 0;
  std::size_t blank = 0;
  std::size_t comments = 0;
  std::size_t entries = 0;  // entries the service loads from the file
  std::vector<CheckProblem> problems;
  std::size_t Count(CheckProblemKind kind) const;
};

// The list a file name stands for (its last path component compared with the list files'
// names, letter case ignored), or nothing.
std::optional<TDetectionKind> ListKindFromFileName(std::string_view path);
// The list a name such as "Domains" or "URL-Blacklist" stands for.
std::optional<TDetectionKind> ListKindFromName(std::string_view name);

// Checks the text of a list file of this kind. progress(lines done, lines in all).
CheckReport CheckListText(std::string_view text, TDetectionKind kind,
                          const std::function<void(std::size_t, std::size_t)>& progress = {});

// The exceptions file (Exceptions.wql), known by its name or by the list name "Exceptions".
bool IsExceptionsFileName(std::string_view path);
bool IsExceptionsListName(std::string_view name);
// Checks the text of an exceptions file: lines dropped, values that cover nothing, entries that
// repeat an earlier one or that an earlier entry covers whole (never the one named).
CheckReport CheckExceptionsText(std::string_view text);

}  // namespace ql
