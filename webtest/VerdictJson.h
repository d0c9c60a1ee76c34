// The verdict route's answer: one verdict value as one JSON object (UTF-8). Bytes of the query,
// the list entries or the text that are not UTF-8 are read as Latin-1 and written as "\u00XX",
// so the JSON stays valid whatever the query held.
#pragma once

#include <string>
#include <string_view>

#include "webtest/Verdict.h"

namespace ql {

// The object with the fields query, status, text, product, lists, trick, exception, covers,
// host and action (docs/manual.md, "The verdict route").
std::string VerdictJson(const Verdict& verdict);

// Appends text as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace ql
