#include "phishing/puny.h"

#include <gtest/gtest.h>

#include <string>

namespace ql {
namespace {

// Expected code points of the sample labels were derived with an independent decoder and
// checked against the published sample list; none lies above U+FFFF.
struct SampleCase {
  const char* Name;
  std::u16string_view Encoded;
  std::u16string_view Decoded;
};

TEST(PunyDecode, PublishedSamplesBelowU10000) {
  const SampleCase cases[] = {
      {"Arabic", u"egbpdaj6bu4bxfgehfvwxn",
       u"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628"
       u"\u064A\u061F"},
      {"Chinese (simplified)", u"ihqwcrb4cv8a8dqg056pqjye",
       u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587"},
      {"Chinese (traditional)", u"ihqwctvzc91f659drss3x8bo0yb",
       u"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587"},
      {"Czech", u"Proprostnemluvesky-uyb24dma41a", u"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky"},
      {"Hebrew", u"4dbcagdahymbxekheh6e0a7fei0b",
       u"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8"
       u"\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA"},
      {"Hindi", u"i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd",
       u"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B"
       u"\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948"
       u"\u0902"},
      {"Japanese", u"n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa",
       u"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A"
       u"\u3044\u306E\u304B"},
      {"Korean", u"989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c",
       u"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574"
       u"\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C"},
      // The upper-case D is a case annotation, which is not supported: it decodes like d.
      {"Russian", u"b1abfaaepdrnnbgefbaDotcwatmq2g4l",
       u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E"
       u"\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438"},
      {"Spanish", u"PorqunopuedensimplementehablarenEspaol-fmd56a",
       u"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol"},
      {"Vietnamese", u"TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g",
       u"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t"},
      {"Japanese (L)", u"3B-ww4c5e180e575a65lsy2b", u"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F"},
      {"Japanese (M)", u"-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n",
       u"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS"},
      {"Japanese (N)", u"Hello-Another-Way--fc4qua05auwb3674vfr0b",
       u"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240"},
      {"Japanese (O)", u"2-u9tlzr9756bt3uc0v", u"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2"},
      {"Japanese (P)", u"MajiKoi5-783gue6qz075azm5e", u"Maji\u3067Koi\u3059\u308B5\u79D2\u524D"},
      {"Japanese (Q)", u"de-jg4avhby1noc0d", u"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0"},
      {"Japanese (R)", u"d9juau41awczczp", u"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067"},
      {"ASCII (S)", u"-> $1.00 <--", u"-> $1.00 <-"},
  };
  for (const SampleCase& c : cases) EXPECT_EQ(TPunyClass::Decode(c.Encoded), c.Decoded) << c.Name;
}

struct DecodeCase {
  std::u16string_view Input;
  std::u16string_view Expected;
};

TEST(PunyDecode, LabelsAndFailures) {
  const DecodeCase cases[] = {
      {u"bcher-kva", u"b\u00FCcher"},
      {u"bcher-KVA", u"b\u00FCcher"},  // digit letters in either case
      {u"abc-", u"abc"},               // basic characters only
      {u"-b", u"\u0081"},              // delimiter first: no basic part, "b" is digit 1
      {u"", u""},
      // Code points above U+FFFF keep their low 16 bits...
      {u"8j1h", u"\uD206"},  // U+1D206
      // ...and fail when those are basic: U+10041 folds onto "A".
      {u"xp7c", u""},
      // Not a digit after the delimiter.
      {u"abc-.x", u""},
      {u"abc-/x", u""},
      {u"abc-!x", u""},
      // Not basic before the last delimiter.
      {u"\u00FC-kva", u""},
      // Input ending inside an integer: what was read counts. "9" is 35, above its threshold
      // 1, so the integer is unfinished; n = 128 + 35 div 2, inserted at 35 mod 2.
      {u"a-9", u"a\u0091"},
      // Integer too large for i.
      {u"9999999999", u""},
      // n reaches 2147483647 exactly (low 16 bits FFFF) and one beyond.
      {u"8016146o", u"\uFFFF"},
      {u"9016146o", u""},
      // Second integer: i = 2000 over 2 positions gives n + 1000 = 2147483647, fine; i = 2001
      // gives an exact quotient of 1000.5, which exceeds the room left although its truncated
      // quotient does not.
      {u"o706146oewba", u"\uFFFF\uFC17"},
      {u"o706146ofwba", u""},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(TPunyClass::Decode(c.Input), c.Expected)
        << std::string(c.Input.begin(), c.Input.end());  // inputs here are ASCII
  }
}

TEST(PunyHelpers, PositionsCodesAndDigits) {
  EXPECT_EQ(TPunyClass::LastDelimiterPos(u'-', u"a-b-c"), 3u);
  EXPECT_EQ(TPunyClass::LastDelimiterPos(u'-', u"-abc"), 0u);
  EXPECT_EQ(TPunyClass::LastDelimiterPos(u'-', u"abc"), std::u16string_view::npos);
  EXPECT_EQ(TPunyClass::LastDelimiterPos(u'-', u""), std::u16string_view::npos);

  EXPECT_TRUE(TPunyClass::IsBasic(u"", 128));  // empty counts as code 0
  EXPECT_TRUE(TPunyClass::IsBasic(u"\u007F", 128));
  EXPECT_FALSE(TPunyClass::IsBasic(u"\u0080", 128));
  EXPECT_FALSE(TPunyClass::IsBasic(u"\uFFFF", 128));  // unsigned, not -1

  EXPECT_EQ(TPunyClass::FirstCharCode(u""), 0);
  EXPECT_EQ(TPunyClass::FirstCharCode(u"\uFFFFa"), 65535);

  struct DigitCase {
    std::int32_t Code;
    std::int32_t Digit;
  };
  const DigitCase digits[] = {{'a', 0},  {'z', 25}, {'A', 0},  {'Z', 25},   {'0', 26},
                              {'9', 35}, {'/', 36}, {':', 36}, {'@', 36},   {'[', 36},
                              {'`', 36}, {'{', 36}, {0, 36},   {0xFF21, 36}};
  for (const DigitCase& d : digits) EXPECT_EQ(TPunyClass::DecodeDigit(d.Code), d.Digit) << d.Code;
}

TEST(PunyHelpers, AdaptTruncatesEveryDivision) {
  EXPECT_EQ(TPunyClass::Adapt(0, 1, true), 0);
  // 1000 / 700 = 1, + 1 / 1 = 2, then 36 * 2 / 40 = 1.
  EXPECT_EQ(TPunyClass::Adapt(1000, 1, true), 1);
  // 100000 / 2 = 50000, + 25000 = 75000; / 35 twice (k = 72) gives 61; 72 + 2196 / 99 = 94.
  EXPECT_EQ(TPunyClass::Adapt(100000, 2, false), 94);
  // 910 / 2 = 455, + 455 / 1 = 910 > 455 -> 26, k = 36; 36 + 936 / 64 = 50.
  EXPECT_EQ(TPunyClass::Adapt(910, 1, false), 50);
}

}  // namespace
}  // namespace ql
