/*
 * Implements a blocking TCP socket on top of the thin per-system calls, together with the error
 * texts and the IPv4 text conversion it needs. Bind and Connect create the system socket on
 * demand, while an accepted one comes in through AdoptHandle. ReadLine and ReceiveSome take their
 * bytes through a shared receive buffer, and ReadExact empties that buffer before it receives
 * straight into the caller's memory. Waits for data are cut to the optional deadline by one
 * helper. Results go into the last error code, except in AcceptShared, which several threads may
 * run at once.
 */
#include "platform/Socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/Clock.h"
#include "platform/SocketSystem.h"

namespace ql::platform {

namespace sys = socket_system;

std::string SocketErrorText(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {kSocketNoError, "No error"},
      {kSocketInterrupted, "Interrupted system call"},
      {kSocketAccessDenied, "Permission denied"},
      {kSocketInvalidArgument, "Invalid argument"},
      {kSocketTooManyOpen, "Too many open files"},
      {kSocketWouldBlock, "Operation would block"},
      {kSocketNotASocket, "Socket operation on non-socket"},
      {10040, "Message too long"},
      {10047, "Address family not supported by protocol family"},
      {kSocketAddressInUse, "Address already in use"},
      {kSocketAddressNotAvail, "Can't assign requested address"},
      {10050, "Network is down"},
      {kSocketNetworkUnreachable, "Network is unreachable"},
      {kSocketConnectionAborted, "Software caused connection abort"},
      {kSocketConnectionReset, "Connection reset by peer"},
      {kSocketNoBuffers, "No buffer space available"},
      {10056, "Socket is already connected"},
      {kSocketNotConnected, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {kSocketTimedOut, "Connection timed out"},
      {kSocketConnectionRefused, "Connection refused"},
      {kSocketHostUnreachable, "No route to host"},
      {kSocketLayerNotReady, "Error loading Socket interface (ws2_32.dll)!"},
      {kSocketLineTooLong, "Line too long"},
  };
  // A linear search, ending in a text that carries the number, so an unlisted code such as 10099
  // gives "Other socket error (10099)".
  for (const Entry& e : kTexts)
    if (e.code == code) return e.text;
  return "Other socket error (" + std::to_string(code) + ")";
}

std::optional<std::uint32_t> ParseIPv4(std::string_view dotted) {
  std::uint32_t result = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= dotted.size() || dotted[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are taken, so value stays at or below 999 and cannot overflow. A fourth
    // digit is left in place and fails the next test for a dot or for the end of the text. Leading
    // zeros are read as decimal, so "010" is 10.
    while (pos < dotted.size() && dotted[pos] >= '0' && dotted[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(dotted[pos] - '0');
      ++pos;
    }
    if (pos == start || value > 255) return std::nullopt;
    result = (result << 8) | value;
  }
  // Anything after the fourth number, even a space, rejects the whole text.
  if (pos != dotted.size()) return std::nullopt;
  return result;
}

std::string FormatIPv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

TcpSocket::~TcpSocket() {
  Close();
}

// The source is left without a handle and with its read positions at zero, so its destructor
// closes nothing and only one object owns the system socket.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidSocketHandle)),
      lastError_(other.lastError_),
      lingerOn_(other.lingerOn_),
      lingerSeconds_(other.lingerSeconds_),
      deadline_(other.deadline_),
      acceptWaitMs_(other.acceptWaitMs_),
      acceptWaitInSystem_(other.acceptWaitInSystem_),
      buffer_(std::move(other.buffer_)),
      bufferHead_(std::exchange(other.bufferHead_, 0)),
      lineScanned_(std::exchange(other.lineScanned_, 0)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this test a self-move would close the very socket it is meant to keep.
  if (this != &other) {
    // The socket held so far must be closed before its handle is overwritten, or nothing could
    // close it afterwards.
    Close();
    handle_ = std::exchange(other.handle_, kInvalidSocketHandle);
    lastError_ = other.lastError_;
    lingerOn_ = other.lingerOn_;
    lingerSeconds_ = other.lingerSeconds_;
    deadline_ = other.deadline_;
    acceptWaitMs_ = other.acceptWaitMs_;
    acceptWaitInSystem_ = other.acceptWaitInSystem_;
    buffer_ = std::move(other.buffer_);
    bufferHead_ = std::exchange(other.bufferHead_, 0);
    lineScanned_ = std::exchange(other.lineScanned_, 0);
  }
  return *this;
}

void TcpSocket::SetLinger(bool on, int milliseconds) {
  lingerOn_ = on;
  // Integer division drops the fraction: 1999 ms becomes 1 second, and less than 1000 ms becomes
  // 0. A negative time counts as 0.
  lingerSeconds_ = std::max(0, milliseconds) / 1000;
  lastError_ = IsOpen() ? sys::SetLinger(handle_, lingerOn_, lingerSeconds_) : kSocketNoError;
}

void TcpSocket::SetSendTimeout(int milliseconds) {
  lastError_ = IsOpen() ? sys::SetSendTimeout(handle_, milliseconds) : kSocketNotASocket;
}

void TcpSocket::SetReceiveTimeout(int milliseconds) {
  lastError_ = IsOpen() ? sys::SetReceiveTimeout(handle_, milliseconds) : kSocketNotASocket;
}

void TcpSocket::SetDeadline(std::optional<std::int64_t> monotonicMillis) {
  deadline_ = monotonicMillis;
}

// Leaves an open socket as it is, so Connect after Bind uses the same socket and keeps its bound
// local port.
bool TcpSocket::EnsureCreated() {
  if (IsOpen()) return true;
  SocketHandle h = kInvalidSocketHandle;
  lastError_ = sys::Create(h);
  if (lastError_ != kSocketNoError) return false;
  // Stored before linger is applied, so that Close or the destructor still releases the socket
  // when that step fails.
  handle_ = h;
  if (lingerOn_) {
    lastError_ = sys::SetLinger(handle_, true, lingerSeconds_);
    if (lastError_ != kSocketNoError) return false;
  }
  return true;
}

bool TcpSocket::Bind(std::string_view address, int port) {
  const auto addr = ParseIPv4(address);
  // Arguments are checked before anything is created, so a bad address leaves no new socket
  // behind. Port 0 is accepted here but not in Connect, which needs a real destination.
  if (!addr || port < 0 || port > 65535) {
    lastError_ = kSocketInvalidArgument;
    return false;
  }
  if (!EnsureCreated()) return false;
  lastError_ = sys::Bind(handle_, *addr, static_cast<std::uint16_t>(port));
  return lastError_ == kSocketNoError;
}

bool TcpSocket::Listen() {
  lastError_ = IsOpen() ? sys::Listen(handle_) : kSocketNotASocket;
  return lastError_ == kSocketNoError;
}

bool TcpSocket::Connect(std::string_view address, int port) {
  const auto addr = ParseIPv4(address);
  if (!addr || port <= 0 || port > 65535) {
    lastError_ = kSocketInvalidArgument;
    return false;
  }
  if (!EnsureCreated()) return false;
  lastError_ = sys::Connect(handle_, *addr, static_cast<std::uint16_t>(port));
  return lastError_ == kSocketNoError;
}

// Being const, this leaves the last error untouched; a failure shows only as 0.
int TcpSocket::LocalPort() const {
  if (!IsOpen()) return 0;
  int port = 0;
  return sys::LocalPort(handle_, port) == kSocketNoError ? port : 0;
}

// With 5000 ms asked and 1200 ms left the result is 1200; with nothing left it is -1. Callers must
// keep -1 apart from 0, which still means one look without waiting. The cast cannot overflow
// because the minimum never exceeds timeoutMs.
int TcpSocket::EffectiveTimeout(int timeoutMs) const {
  timeoutMs = std::max(0, timeoutMs);
  if (!deadline_) return timeoutMs;
  const std::int64_t left = *deadline_ - MonotonicMillis();
  if (left <= 0) return -1;
  return static_cast<int>(std::min<std::int64_t>(timeoutMs, left));
}

bool TcpSocket::CanRead(int timeoutMs) {
  // Buffered bytes must be checked first: the system knows nothing of them and would report an
  // idle socket while a complete line sits here.
  if (bufferHead_ < buffer_.size()) {
    lastError_ = kSocketNoError;
    return true;
  }
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return false;
  }
  const int wait = EffectiveTimeout(timeoutMs);
  bool ready = false;
  // A passed deadline (-1) becomes a wait of 0, since Wait takes no negative time.
  lastError_ = sys::Wait(handle_, false, std::max(0, wait), ready);
  return lastError_ == kSocketNoError && ready;
}

SocketHandle TcpSocket::Accept(std::uint32_t* peer) {
  int error = kSocketNoError;
  const SocketHandle h = AcceptShared(peer, error);
  lastError_ = error;
  return h;
}

bool TcpSocket::SetAcceptWait(int milliseconds) {
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return false;
  }
  acceptWaitMs_ = std::max(0, milliseconds);
  // The system side also reports whether it does the waiting itself, and AcceptShared chooses its
  // path by that flag.
  lastError_ = sys::SetAcceptWait(handle_, acceptWaitMs_, acceptWaitInSystem_);
  return lastError_ == kSocketNoError;
}

// Const and free of writes to the object, so threads can share the listener; each gets its error
// through its own variable.
SocketHandle TcpSocket::AcceptShared(std::uint32_t* peer, int& error) const {
  if (!IsOpen()) {
    error = kSocketNotASocket;
    return kInvalidSocketHandle;
  }
  // Used only where the system cannot wait inside accept. One connection may wake several threads
  // here; one of them gets it, and the others return with whatever error Accept gives them.
  if (!acceptWaitInSystem_ && acceptWaitMs_ > 0) {
    bool ready = false;
    error = sys::Wait(handle_, false, acceptWaitMs_, ready);
    if (error != kSocketNoError) return kInvalidSocketHandle;
    if (!ready) {
      error = kSocketWouldBlock;
      return kInvalidSocketHandle;
    }
  }
  SocketHandle h = kInvalidSocketHandle;
  std::uint32_t address = 0;
  error = sys::Accept(handle_, h, address);
  if (error != kSocketNoError) return kInvalidSocketHandle;
  // Written only on success, so the caller's variable keeps its old value after a failure.
  if (peer) *peer = address;
  return h;
}

void TcpSocket::AdoptHandle(SocketHandle handle) {
  // Also empties the buffer, so bytes left from the previous connection cannot be read as part of
  // the new one. The deadline and the linger settings stay.
  Close();
  handle_ = handle;
  lastError_ = IsOpen() ? kSocketNoError : kSocketNotASocket;
}

bool TcpSocket::FillBuffer(int timeoutMs) {
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return false;
  }
  const int wait = EffectiveTimeout(timeoutMs);
  // Tested before receiving, so past the deadline even data that has already arrived is not taken.
  if (wait < 0) {
    lastError_ = kSocketTimedOut;
    return false;
  }
  CompactBuffer();
  constexpr std::size_t kChunk = 16384;
  const std::size_t old = buffer_.size();
  // Grows by a full chunk for the system to write into, then is trimmed to what came. With 100
  // unread bytes and 40 received, the size goes 100, 16484, 140.
  buffer_.resize(old + kChunk);
  std::size_t got = 0;
  // What has arrived already is taken without a wait; only an empty socket is waited for.
  lastError_ = sys::ReceiveArrived(handle_, buffer_.data() + old, kChunk, got);
  if (lastError_ == kSocketWouldBlock) {
    bool ready = false;
    lastError_ = sys::Wait(handle_, false, wait, ready);
    if (lastError_ == kSocketNoError && !ready) lastError_ = kSocketTimedOut;
    if (lastError_ == kSocketNoError)
      lastError_ = sys::Receive(handle_, buffer_.data() + old, kChunk, got);
  }
  buffer_.resize(old + got);
  return lastError_ == kSocketNoError;
}

// Drops the consumed front so the buffer does not grow over a long connection. lineScanned_ needs
// no change because it counts from bufferHead_, not from the start of the buffer.
void TcpSocket::CompactBuffer() {
  if (bufferHead_ == 0) return;
  if (bufferHead_ >= buffer_.size()) {
    buffer_.clear();
  } else {
    buffer_.erase(0, bufferHead_);
  }
  bufferHead_ = 0;
}

// An empty line and a failure both return an empty string; only LastError tells them apart.
// Repeated calls resume the search at lineScanned_ instead of rescanning a long unfinished line.
std::string TcpSocket::ReadLine(int timeoutMs, std::size_t maxLength) {
  for (;;) {
    const std::string_view pending(buffer_.data() + bufferHead_, buffer_.size() - bufferHead_);
    // Start one byte back: the CR of a CR LF may have been the last byte searched before.
    const std::size_t from = lineScanned_ > 0 ? lineScanned_ - 1 : 0;
    const std::size_t end = pending.find("\r\n", from);
    if (end != std::string_view::npos) {
      // The line is not consumed, so another call with the same limit fails again, while one with
      // a larger limit can still return it.
      if (maxLength > 0 && end > maxLength) {
        lastError_ = kSocketLineTooLong;
        return std::string();
      }
      std::string line(pending.substr(0, end));
      bufferHead_ += end + 2;
      lineScanned_ = 0;
      lastError_ = kSocketNoError;
      return line;
    }
    // With "ab" and a CR pending this becomes 3, and the next search starts at index 2, where it
    // finds the pair once the LF arrives. With maxLength 4, five pending bytes may still be four
    // and a CR, but six cannot.
    lineScanned_ = pending.size();
    // Without CR LF in maxLength + 1 bytes the line is already too long.
    if (maxLength > 0 && pending.size() > maxLength + 1) {
      lastError_ = kSocketLineTooLong;
      return std::string();
    }
    if (!FillBuffer(timeoutMs)) return std::string();
  }
}

// For count 10 with 4 bytes buffered, 4 are copied and the other 6 are received directly into
// dest. The loop runs only once the buffer is used up, so the byte order is kept.
std::size_t TcpSocket::ReadExact(char* dest, std::size_t count, int timeoutMs) {
  std::size_t done = std::min(count, buffer_.size() - bufferHead_);
  if (done > 0) std::memcpy(dest, buffer_.data() + bufferHead_, done);
  bufferHead_ += done;
  // bufferHead_ has moved, so the old search position no longer matches the pending bytes.
  lineScanned_ = 0;
  lastError_ = kSocketNoError;
  while (done < count) {
    if (!IsOpen()) {
      lastError_ = kSocketNotASocket;
      break;
    }
    // Worked out anew on each pass: every arrival restarts timeoutMs, and only the deadline limits
    // the total time.
    const int wait = EffectiveTimeout(timeoutMs);
    if (wait < 0) {
      lastError_ = kSocketTimedOut;
      break;
    }
    bool ready = false;
    lastError_ = sys::Wait(handle_, false, wait, ready);
    if (lastError_ != kSocketNoError) break;
    if (!ready) {
      lastError_ = kSocketTimedOut;
      break;
    }
    std::size_t got = 0;
    lastError_ = sys::Receive(handle_, dest + done, count - done, got);
    done += got;
    if (lastError_ != kSocketNoError) break;
  }
  return done;
}

std::string TcpSocket::ReceiveSome(int timeoutMs) {
  // Buffered bytes are returned without touching the socket, so neither the time-out nor the
  // deadline applies to them.
  if (bufferHead_ >= buffer_.size() && !FillBuffer(timeoutMs)) return std::string();
  std::string out = buffer_.substr(bufferHead_);
  buffer_.clear();
  bufferHead_ = 0;
  lineScanned_ = 0;
  lastError_ = kSocketNoError;
  return out;
}

bool TcpSocket::CanWrite(int timeoutMs) {
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return false;
  }
  const int wait = EffectiveTimeout(timeoutMs);
  // A passed deadline counts as not writable, without an error, and the system is not asked.
  if (wait < 0) {
    lastError_ = kSocketNoError;
    return false;
  }
  bool ready = false;
  lastError_ = sys::Wait(handle_, true, wait, ready);
  return lastError_ == kSocketNoError && ready;
}

bool TcpSocket::SendText(std::string_view text) {
  return SendBuffer(text.data(), text.size());
}

bool TcpSocket::SendBuffer(const void* data, std::size_t size) {
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  lastError_ = kSocketNoError;
  // The system may take only part of the data, so the rest is offered again from where it stopped.
  // After a failure some bytes may already be sent, and the caller is not told how many.
  while (done < size) {
    // The deadline bounds a peer that takes the response a few bytes at a time; each send
    // call itself is bounded by the send time-out.
    if (deadline_ && EffectiveTimeout(0) < 0) {
      lastError_ = kSocketTimedOut;
      return false;
    }
    std::size_t sent = 0;
    lastError_ = sys::Send(handle_, p + done, size - done, sent);
    if (lastError_ != kSocketNoError) return false;
    done += sent;
  }
  return true;
}

std::string TcpSocket::PeerAddress() {
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return std::string();
  }
  std::uint32_t addr = 0;
  lastError_ = sys::PeerAddress(handle_, addr);
  return lastError_ == kSocketNoError ? FormatIPv4(addr) : std::string();
}

void TcpSocket::ShutdownSend() {
  lastError_ = IsOpen() ? kSocketNoError : kSocketNotASocket;
  if (IsOpen()) sys::ShutdownSend(handle_);
}

// Leaves the last error alone, so a caller can close after a failure and still read the reason.
void TcpSocket::Close() {
  if (IsOpen()) {
    sys::ShutdownSend(handle_);
    // Closing a TCP socket with unread input can send a reset, which may cost the peer data it has
    // not read yet. The input is therefore drained first, after the end of the data has been
    // signalled.
    sys::DiscardInput(handle_);
    sys::Close(handle_);
    handle_ = kInvalidSocketHandle;
  }
  acceptWaitMs_ = 0;
  acceptWaitInSystem_ = false;
  buffer_.clear();
  bufferHead_ = 0;
  lineScanned_ = 0;
}

}  // namespace ql::platform
