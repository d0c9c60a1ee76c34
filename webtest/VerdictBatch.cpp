#include "webtest/VerdictBatch.h"

#include "webtest/VerdictJson.h"

namespace ql {

std::string AnswerOneVerdict(TWebAddressTest& engine, std::string_view query,
                             const std::function<void(std::string_view)>& log) {
  const Verdict verdict = engine.Judge(query);
  // Logged as the design's routes log an answered query: the target less its first character.
  if (PlainAnswerOf(verdict).status < 400) log("verdict/" + std::string(query));
  return VerdictJson(verdict);
}

std::vector<std::string_view> BatchQuestions(std::string_view body) {
  std::vector<std::string_view> questions;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    questions.push_back(line);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return questions;
}

int AnswerVerdictBatch(TWebAddressTest& engine, std::string_view body, std::size_t maxQuestions,
                       std::vector<std::string>& headers, std::string& out,
                       const std::function<void(std::string_view)>& log) {
  const std::vector<std::string_view> questions = BatchQuestions(body);
  if (questions.size() > maxQuestions) {
    // Refused whole before any is judged: a client that cuts its batch to the limit and asks
    // again gets every question counted once.
    headers.emplace_back("Content-type: text/plain");
    out = "more than " + std::to_string(maxQuestions) + " questions in one exchange\n";
    return 413;
  }
  headers.emplace_back("Content-type: " + std::string(kVerdictBatchType));
  std::string text;
  for (const std::string_view question : questions) {
    text += AnswerOneVerdict(engine, question, log);
    text.push_back('\n');
  }
  // As after any query: the thread may now wait long for its next connection.
  engine.ReleaseThreadSnapshot();
  out = std::move(text);
  return 200;
}

}  // namespace ql
