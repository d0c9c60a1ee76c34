// One HTTP/1.0 exchange as functions of a byte stream and the limits: reading a request and
// writing a response. The stream is an interface so that the same code runs on a socket
// (SocketStream) and on bytes in memory (MemoryHttpStream: tests and the fuzz target).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"

namespace ql {

// The byte stream under an exchange. A failed read or write leaves the stream failed; every
// later call fails too.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // The bytes up to the next CR LF, without it; a lone CR or LF is part of the line. Nothing on
  // time-out, close, error, or when the line is longer than maxLength bytes.
  virtual std::optional<std::string> ReadLine(std::size_t maxLength) = 0;
  // Exactly count bytes into dest; false (with the stream failed) when fewer arrived.
  virtual bool ReadExact(char* dest, std::size_t count) = 0;
  // Sends all of bytes; false (with the stream failed) when that fails.
  virtual bool Write(std::string_view bytes) = 0;
};

// A stream over a connected socket. Each wait for data lasts at most readWaitMs; the socket's
// own deadline (SetDeadline) bounds the whole exchange.
class SocketStream final : public HttpStream {
 public:
  SocketStream(platform::TcpSocket& socket, int readWaitMs)
      : socket_(socket), readWaitMs_(readWaitMs) {}
  std::optional<std::string> ReadLine(std::size_t maxLength) override;
  bool ReadExact(char* dest, std::size_t count) override;
  bool Write(std::string_view bytes) override;

 private:
  platform::TcpSocket& socket_;
  const int readWaitMs_;
};

// A stream over bytes in memory: reads take from the input (its end is a close by the peer),
// writes go to Output().
class MemoryHttpStream final : public HttpStream {
 public:
  explicit MemoryHttpStream(std::string input) : input_(std::move(input)) {}
  std::optional<std::string> ReadLine(std::size_t maxLength) override;
  bool ReadExact(char* dest, std::size_t count) override;
  bool Write(std::string_view bytes) override;
  const std::string& Output() const { return output_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::string output_;
  bool failed_ = false;
};

// What one request may take; over any of them the connection closes without an answer.
struct HttpLimits {
  std::size_t maxLineLength = 16 * 1024;   // request line and each header line, without CR LF
  std::size_t maxHeaderLines = 100;        // header lines of one request
  std::size_t maxHeaderBytes = 64 * 1024;  // the header block, each line with its CR LF
  std::size_t maxBodySize = 1024 * 1024;   // the announced Content-Length
};

// A request as the routes see it. Header lines are read and dropped: only Content-Length counts,
// and the values of Host and Origin lines are kept for the routes that look at who asks.
struct HttpRequest {
  std::string method;
  std::string uri;       // the target with control characters and spaces trimmed from both ends
  std::string protocol;  // empty: a request line without one (no header lines, none answered)
  std::string body;
  std::string remoteAddress;  // the peer, dotted IPv4 (set by the connection, not read)
  std::vector<std::string> hosts;    // the value of each Host line, trimmed, in order
  std::vector<std::string> origins;  // the value of each Origin line, trimmed, in order
};

// The answer a route gives: the status, its own header lines (complete, without CR LF; the
// framework adds Content-length, Connection, Date and Server) and the body.
struct HttpResponse {
  int status = 200;
  std::vector<std::string> headers;
  std::string body;
  // Instead of body: pieces sent one after the other, kept alive by bodyOwner (the daemon log's
  // shared chunks, for "/log").
  std::vector<std::string_view> bodyPieces;
  std::shared_ptr<const void> bodyOwner;
  // Set by a handler that cannot serve at all: the connection closes without an answer.
  bool dropConnection = false;
};

// What a server does with a request: reads it and fills the response (which starts as status
// 200, no header lines, no body). It runs on connection threads, several at once; the framework
// takes no lock around it.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Reads one request. Nothing when the exchange must end without an answer: a malformed request
// line, a protocol not starting with "HTTP/", a limit passed, or the stream failing. The body
// buffer grows as bytes arrive, never ahead of them by more than one read's worth.
std::optional<HttpRequest> ReadRequest(HttpStream& stream, const HttpLimits& limits);

// Writes "HTTP/1.0 <status>" (no reason phrase); with headers, the response's header lines, then
// Content-length, Connection, Date (dateText), Server and the empty line; then, when that went
// out, the body (or its pieces).
void WriteResponse(HttpStream& stream, const HttpResponse& response, bool withHeaders,
                   std::string_view dateText);

}  // namespace ql
