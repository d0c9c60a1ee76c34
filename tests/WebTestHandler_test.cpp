#include "webtest/WebTestHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/TimelessText.h"
#include "httpd/HttpConnection.h"

namespace ql {
namespace {

std::shared_ptr<TWebAddressTest> SampleEngine() {
  WebAddressTestSettings s;
  s.baseDir = std::string(QL_BINARY_DIR) + "/bin/";
  s.countDetections = false;
  s.watchLists = false;
  return std::make_shared<TWebAddressTest>(s);
}

// An answer and a log without their times, which differ from run to run.
// The handler value the listener holds and the design's connection class answer alike, byte for
// byte, and log alike.
TEST(WebTestHandler, TheValueAndTheConnectionClassAnswerAlike) {
  const std::shared_ptr<TWebAddressTest> engine = SampleEngine();
  const HttpExchangeProbe valueProbe, classProbe;
  const HttpHandler value = WebTestHandler(engine, valueProbe.Log());
  const HttpHandler instances = InstanceHandler(
      [engine] { return std::make_unique<TWebTestHTTPInstance>(engine); }, classProbe.Log());
  struct Case {
    std::string request;
    std::string head;  // how the answer starts
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404\r\nContent-type: text/plain\r\n"},
      {"GET /url=http://www.evil-bank.example/ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200\r\nContent-type: text/plain\r\n"},
      {"GET /verdict/url=http://paypal.com.evil.test/ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200\r\nContent-type: application/json\r\n"},
      {"POST /verdict/Domain=www.evil-bank.example HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.0 200\r\nContent-type: application/json\r\n"},
      {"GET /verdict/url=nothing\r\n", "HTTP/1.0 200\r\n{\"query\":\"url=nothing\""},
      {"GET /verdict/bogus=x HTTP/1.0\r\n\r\n", "HTTP/1.0 400\r\nContent-type: text/plain\r\n"},
      {"GET /verdict/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404\r\nContent-type: text/plain\r\n"},
      {"DELETE /verdict/url=http://x.example/ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 504\r\nContent-length: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = valueProbe.Run(value, c.request);
    EXPECT_EQ(answer.rfind(c.head, 0), 0u) << answer;
    EXPECT_EQ(Timeless(answer), Timeless(classProbe.Run(instances, c.request)));
  }
  EXPECT_EQ(Timeless(valueProbe.LogText()), Timeless(classProbe.LogText()));
  EXPECT_NE(valueProbe.LogText().find("] verdict/url=http://paypal.com.evil.test/\r\n"),
            std::string::npos);
  EXPECT_NE(valueProbe.LogText().find("] url=http://www.evil-bank.example/\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ql
