// Many verdicts in one exchange: "POST /verdicts" with one query per line of its body, answered
// with one verdict object per line, in the order of the questions. A client that asks about
// many addresses at once (qlsquid, with many Squid requests in flight) spares a connection and
// a request per question.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webtest/WebAddressTest.h"

namespace ql {

// The batch route's target and method; every other method or target is answered as before.
inline constexpr std::string_view kVerdictBatchTarget = "/verdicts";
inline constexpr std::string_view kVerdictBatchMethod = "POST";

// The answer's media type: JSON text, one object per line.
inline constexpr std::string_view kVerdictBatchType = "application/x-ndjson";

// The verdict route's answer to one query: judged (and counted) once, logged as
// "verdict/QUERY" when the plain status is below 400 (log is called with that line), and
// written as the verdict's JSON object.
std::string AnswerOneVerdict(TWebAddressTest& engine, std::string_view query,
                             const std::function<void(std::string_view)>& log);

// The questions of a batch body: its lines, split at LF with a CR before the LF dropped; a last
// line without its line end counts, and the line end of the last line starts no question. An
// empty body holds none.
std::vector<std::string_view> BatchQuestions(std::string_view body);

// Answers a batch body: 200 with one AnswerOneVerdict line (ended by LF) per question, in their
// order, each counted and logged exactly as the verdict route counts and logs it. A line whose
// kind is not url, domain or cookie gets its verdict object too, whose status (400, 404) says the
// query was bad. More than maxQuestions questions: 413 with a plain text that says the limit,
// and nothing is judged, counted or logged.
int AnswerVerdictBatch(TWebAddressTest& engine, std::string_view body, std::size_t maxQuestions,
                       std::vector<std::string>& headers, std::string& out,
                       const std::function<void(std::string_view)>& log);

}  // namespace ql
