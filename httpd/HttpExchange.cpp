#include "httpd/HttpExchange.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/AsciiText.h"

namespace ql {

namespace {

bool IsSpaceOrControl(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimSpacesAndControls(std::string_view s) {
  while (!s.empty() && IsSpaceOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceOrControl(s.back())) s.remove_suffix(1);
  return s;
}

// The text before the first space and the text after it, both with their spaces trimmed; the
// whole text and nothing when there is no space.
std::pair<std::string_view, std::string_view> FetchToken(std::string_view s) {
  const std::size_t p = s.find(' ');
  if (p == std::string_view::npos) return {TrimSpaces(s), std::string_view()};
  return {TrimSpaces(s.substr(0, p)), TrimSpaces(s.substr(p + 1))};
}

// A Content-Length line's value: the text after the line's first space as a decimal integer
// (optional sign, 32-bit range), -1 when it is not one or there is no space.
long long ContentLengthOf(std::string_view line) {
  const std::size_t p = line.find(' ');
  if (p == std::string_view::npos) return -1;
  std::string_view v = line.substr(p + 1);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  const std::optional<std::uint64_t> digits = ParseDecimal(v, 2147483648ull);
  if (!digits) return -1;
  const auto value = static_cast<long long>(*digits);
  if (negative) return -value;
  return value > 2147483647ll ? -1 : value;
}

// The most one body read asks for, and so the most the body buffer runs ahead of what arrived.
constexpr std::size_t kBodyStep = 64 * 1024;

}  // namespace

// ---- Streams --------------------------------------------------------------------------------

std::optional<std::string> SocketStream::ReadLine(std::size_t maxLength) {
  std::string line = socket_.ReadLine(readWaitMs_, maxLength);
  if (socket_.LastError() != platform::kSocketNoError) return std::nullopt;
  return line;
}

bool SocketStream::ReadExact(char* dest, std::size_t count) {
  return socket_.ReadExact(dest, count, readWaitMs_) == count &&
         socket_.LastError() == platform::kSocketNoError;
}

bool SocketStream::Write(std::string_view bytes) {
  return socket_.SendBuffer(bytes.data(), bytes.size());
}

std::optional<std::string> MemoryHttpStream::ReadLine(std::size_t maxLength) {
  if (failed_) return std::nullopt;
  const std::size_t end = input_.find("\r\n", pos_);
  if (end == std::string::npos || (maxLength > 0 && end - pos_ > maxLength)) {
    failed_ = true;
    return std::nullopt;
  }
  std::string line = input_.substr(pos_, end - pos_);
  pos_ = end + 2;
  return line;
}

bool MemoryHttpStream::ReadExact(char* dest, std::size_t count) {
  if (failed_ || input_.size() - pos_ < count) {
    failed_ = true;
    return false;
  }
  if (count > 0) std::memcpy(dest, input_.data() + pos_, count);
  pos_ += count;
  return true;
}

bool MemoryHttpStream::Write(std::string_view bytes) {
  if (failed_) return false;
  output_ += bytes;
  return true;
}

// ---- Request and response -------------------------------------------------------------------

std::optional<HttpRequest> ReadRequest(HttpStream& stream, const HttpLimits& limits) {
  // The request line: method, target and, optionally, the protocol.
  const std::optional<std::string> requestLine = stream.ReadLine(limits.maxLineLength);
  if (!requestLine || requestLine->empty()) return std::nullopt;
  const auto [method, afterMethod] = FetchToken(*requestLine);
  if (afterMethod.empty() || method.empty()) return std::nullopt;
  const auto [uri, afterUri] = FetchToken(afterMethod);
  if (uri.empty()) return std::nullopt;
  const std::string_view protocol = FetchToken(afterUri).first;

  // Header lines, only when there is a protocol; only Host and Origin are kept.
  long long length = -1;
  std::vector<std::string> hosts, origins;
  if (!protocol.empty()) {
    if (!StartsWith(protocol, "HTTP/")) return std::nullopt;
    std::size_t lines = 0;
    std::size_t budget = limits.maxHeaderBytes;
    for (;;) {
      // A line may not run past what is left of the header block (its CR LF included).
      const std::size_t room = budget >= 2 ? budget - 2 : 0;
      const std::optional<std::string> line =
          stream.ReadLine(std::min(limits.maxLineLength, std::max<std::size_t>(room, 1)));
      if (!line || line->size() > room) return std::nullopt;
      if (line->empty()) break;
      budget -= line->size() + 2;
      if (++lines > limits.maxHeaderLines) return std::nullopt;
      // With several such lines the last one counts.
      if (StartsWithIgnoreCase(*line, "CONTENT-LENGTH:")) length = ContentLengthOf(*line);
      if (StartsWithIgnoreCase(*line, "HOST:"))
        hosts.emplace_back(TrimSpaces(std::string_view(*line).substr(5)));
      if (StartsWithIgnoreCase(*line, "ORIGIN:"))
        origins.emplace_back(TrimSpaces(std::string_view(*line).substr(7)));
    }
  }

  HttpRequest request;
  request.method = std::string(method);
  request.uri = std::string(TrimSpacesAndControls(uri));
  request.protocol = std::string(protocol);
  request.hosts = std::move(hosts);
  request.origins = std::move(origins);
  // The body; its announced size is checked before anything is set aside for it, and the
  // buffer grows with what arrives.
  if (length >= 0) {
    if (static_cast<unsigned long long>(length) > limits.maxBodySize) return std::nullopt;
    const auto total = static_cast<std::size_t>(length);
    while (request.body.size() < total) {
      const std::size_t have = request.body.size();
      const std::size_t step = std::min(kBodyStep, total - have);
      request.body.resize(have + step);
      if (!stream.ReadExact(request.body.data() + have, step)) return std::nullopt;
    }
  }
  return request;
}

void WriteResponse(HttpStream& stream, const HttpResponse& response, bool withHeaders,
                   std::string_view dateText) {
  const std::vector<std::string_view> single{response.body};
  const std::vector<std::string_view>& body = response.bodyOwner ? response.bodyPieces : single;
  std::size_t bodySize = 0;
  for (std::string_view piece : body) bodySize += piece.size();
  // A new connection has had nothing sent on it, so it is writable: the status and header lines
  // leave together, and a small body with them.
  std::string head = "HTTP/1.0 " + std::to_string(response.status) + "\r\n";
  if (withHeaders) {
    for (const std::string& line : response.headers) head.append(line).append("\r\n");
    head.append("Content-length: ").append(std::to_string(bodySize)).append("\r\n");
    head.append("Connection: close\r\n");
    head.append("Date: ").append(dateText).append("\r\n");
    head.append("Server: Trevok Quellor 2.0\r\n\r\n");
  }
  constexpr std::size_t kJoinBodyUpTo = 16 * 1024;
  if (bodySize <= kJoinBodyUpTo) {
    for (std::string_view piece : body) head += piece;
    stream.Write(head);
    return;
  }
  if (!stream.Write(head)) return;
  for (std::string_view piece : body)
    if (!piece.empty() && !stream.Write(piece)) return;
}

}  // namespace ql
