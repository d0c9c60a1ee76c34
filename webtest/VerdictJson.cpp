#include "webtest/VerdictJson.h"

#include "support/AsciiText.h"

namespace ql {

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the byte there starts none
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

void AppendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u00";
  AppendHexByte(out, static_cast<unsigned char>(value), HexCase::kLower);
}

void AppendField(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  AppendJsonString(out, name);
  out += ':';
}

void AppendStringField(std::string& out, std::string_view name, std::string_view value) {
  AppendField(out, name);
  AppendJsonString(out, value);
}

void AppendNumberField(std::string& out, std::string_view name, std::size_t value) {
  AppendField(out, name);
  out += std::to_string(value);
}

std::string_view ListName(TDetectionKind kind) {
  switch (kind) {
    case TDetectionKind::dkCookie:
      return "Cookies";
    case TDetectionKind::dkDomain:
      return "Domains";
    case TDetectionKind::dkURL:
      return "URL-Blacklist";
    case TDetectionKind::dkBankHijack:
      return "GoodBanks";
    case TDetectionKind::dkPhishing:
      return "GoodBankScripts";
  }
  return "";
}

std::string ListHitJson(const ListHit& hit) {
  std::string out = "{";
  AppendStringField(out, "list", ListName(hit.list));
  AppendStringField(out, "product", hit.product);
  AppendStringField(out, "entry", hit.entry);
  AppendStringField(out, "file", hit.file);
  AppendNumberField(out, "line", hit.line);
  return out + "}";
}

std::string TrickJson(const SpoofingFinding& trick) {
  std::string out = "{";
  AppendStringField(out, "kind", TrickKindName(trick.kind));
  AppendStringField(out, "name", SpoofingKindName(trick.kind));
  AppendStringField(out, "brand", trick.brand);
  AppendStringField(out, "where", TrickPlaceName(trick.place));
  return out + "}";
}

std::string ExceptionJson(const ExceptionHit& hit) {
  std::string out = "{";
  AppendStringField(out, "entry", hit.entry);
  AppendStringField(out, "file", hit.file);
  AppendNumberField(out, "line", hit.line);
  return out + "}";
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x80) {
      if (const std::size_t n = Utf8SequenceAt(text, i); n != 0) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        AppendUnicodeEscape(out, u);  // not UTF-8: the byte as a Latin-1 letter
        ++i;
      }
      continue;
    }
    switch (u) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F)
          AppendUnicodeEscape(out, u);
        else
          out += static_cast<char>(u);
    }
    ++i;
  }
  out += '"';
}

std::string VerdictJson(const Verdict& verdict) {
  const PlainAnswer plain = PlainAnswerOf(verdict);
  std::string out = "{";
  AppendStringField(out, "query", verdict.query);
  AppendNumberField(out, "status", static_cast<std::size_t>(plain.status));
  AppendStringField(out, "text", plain.text);
  AppendStringField(out, "product", plain.status == 200 ? ProductOf(verdict) : std::string());
  AppendField(out, "lists");
  out += '[';
  for (std::size_t i = 0; i < verdict.lists.size(); ++i) {
    if (i > 0) out += ',';
    out += ListHitJson(verdict.lists[i]);
  }
  out += ']';
  AppendField(out, "trick");
  out += verdict.trick ? TrickJson(*verdict.trick) : "null";
  AppendField(out, "exception");
  out += verdict.exception ? ExceptionJson(*verdict.exception) : "null";
  AppendStringField(out, "covers", CoversName(verdict.covers));
  AppendStringField(out, "host", HostOf(verdict));
  AppendStringField(out, "action", ClientActionName(verdict.action));
  return out + "}";
}

}  // namespace ql
