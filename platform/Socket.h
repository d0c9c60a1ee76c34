// Blocking TCP sockets over IPv4, for the HTTP daemon and its clients.
//
// No operation throws. Each one leaves an error code that the caller reads with LastError()
// (0 = no error) and LastErrorText(). Codes are in Winsock numbering on every system, so the
// same numbers show up in logs on Windows and POSIX: a time-out is 10060, a reset or an orderly
// close by the peer is 10054 (see the constants below).
//
// The object owns its system socket and closes it when destroyed. Reads go through an internal
// buffer: bytes that arrive after a line's CR LF stay there for the next read.
//
// POSIX: sockets are close-on-exec; sending never raises SIGPIPE. SO_REUSEADDR is set so that a
// restarted server can bind its port while old connections linger in TIME_WAIT; Linux still
// refuses the bind while another socket listens on the port (the tests check this).
// Windows: Winsock 2.2, started once per process on first use; SO_EXCLUSIVEADDRUSE keeps other
// programs from binding the same port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SocketHandle.h"

namespace ql::platform {

// A description of an error code, in English ("Address already in use"). Never empty.
std::string SocketErrorText(int code);

// "a.b.c.d" (four decimal numbers 0..255, nothing else) as a number in host order, a the
// highest byte.
std::optional<std::uint32_t> ParseIPv4(std::string_view dotted);
std::string FormatIPv4(std::uint32_t address);

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Options. Linger is remembered and applied when the system socket is created (Bind,
  // Connect) or at once when it exists; it is passed to the system in whole seconds.
  void SetLinger(bool on, int milliseconds);
  // SO_SNDTIMEO / SO_RCVTIMEO, set at once (error when there is no system socket).
  void SetSendTimeout(int milliseconds);
  void SetReceiveTimeout(int milliseconds);
  // An absolute limit (MonotonicMillis of Clock.h) for every later wait, read and send: past it
  // they fail with kSocketTimedOut, whatever their own time-out. Nothing clears it.
  void SetDeadline(std::optional<std::int64_t> monotonicMillis);

  // Creates the system socket if there is none (IPv4, stream, TCP) and binds it to a dotted
  // address and a port (0 = any free port).
  bool Bind(std::string_view address, int port);
  // Listens with the largest backlog the system allows (SOMAXCONN). Accept then never blocks
  // (until SetAcceptWait).
  bool Listen();
  // Creates the system socket if there is none and connects it (blocking).
  bool Connect(std::string_view address, int port);
  // The bound local port; 0 when unbound or on error.
  int LocalPort() const;

  // True when a connection is pending (listening socket) or data or a close has arrived
  // (buffered bytes count), within the time-out. A time-out is not an error.
  bool CanRead(int timeoutMs);
  // The next pending connection's handle, or kInvalidSocketHandle with the error code set
  // (kSocketWouldBlock when none is pending). The caller owns the handle; pass it to AdoptHandle
  // at once. Accepted sockets are blocking, whatever the listener's mode. peer, when given,
  // receives the peer's IPv4 address (host order). After SetAcceptWait it waits as AcceptShared.
  SocketHandle Accept(std::uint32_t* peer = nullptr);
  // Makes AcceptShared wait up to milliseconds for a connection. Call once, after Listen.
  bool SetAcceptWait(int milliseconds);
  // For a listening socket used by several threads at once: waits (as SetAcceptWait says) and
  // accepts one connection, handing each connection to one caller. Leaves LastError alone and
  // gives its code in error instead (kSocketWouldBlock: none came within the wait). The socket
  // must not be closed or changed meanwhile.
  SocketHandle AcceptShared(std::uint32_t* peer, int& error) const;
  // Takes ownership of a handle (closing the socket held before, if any).
  void AdoptHandle(SocketHandle handle);

  // Collects bytes until CR LF and returns the line without it; a lone LF or CR is part of the
  // line. Each wait for data lasts at most timeoutMs (it starts again when data arrives). With
  // maxLength > 0, a line longer than maxLength bytes fails with kSocketLineTooLong. On error
  // the result is empty; bytes read so far stay buffered.
  std::string ReadLine(int timeoutMs, std::size_t maxLength = 0);
  // Reads exactly count bytes into dest (buffered bytes first), waiting at most timeoutMs for
  // each arrival. Returns the number received; fewer than count means an error is set.
  std::size_t ReadExact(char* dest, std::size_t count, int timeoutMs);
  // Whatever arrives next (the buffered bytes, if any, else one receive of up to 64 KiB).
  // Empty with an error on time-out or close.
  std::string ReceiveSome(int timeoutMs);

  // True when the socket can be written to within the time-out. A time-out is not an error.
  bool CanWrite(int timeoutMs);
  // Send the whole text / buffer; false with the error code set when that fails.
  bool SendText(std::string_view text);
  bool SendBuffer(const void* data, std::size_t size);

  // The peer's address as dotted IPv4 text; empty on error.
  std::string PeerAddress();

  int LastError() const { return lastError_; }
  std::string LastErrorText() const { return SocketErrorText(lastError_); }

  // Shuts down the sending side only: the peer sees the end of the data, replies still arrive.
  void ShutdownSend();

  // Shuts down the sending side, discards input that has already arrived and closes the system
  // socket. The object can then be bound or connected again. Safe to call twice.
  void Close();

  bool IsOpen() const { return handle_ != kInvalidSocketHandle; }
  SocketHandle Handle() const { return handle_; }

 private:
  bool EnsureCreated();
  // The wait for one arrival or one send, cut to what is left before the deadline; -1 when the
  // deadline has passed.
  int EffectiveTimeout(int timeoutMs) const;
  // One receive into the buffer, waiting at most timeoutMs. False with the error set.
  bool FillBuffer(int timeoutMs);
  void CompactBuffer();

  SocketHandle handle_ = kInvalidSocketHandle;
  int lastError_ = kSocketNoError;
  bool lingerOn_ = false;
  int lingerSeconds_ = 0;
  std::optional<std::int64_t> deadline_;
  int acceptWaitMs_ = 0;  // SetAcceptWait
  bool acceptWaitInSystem_ = false;
  std::string buffer_;  // received, not yet consumed: buffer_[bufferHead_ ..]
  std::size_t bufferHead_ = 0;
  std::size_t lineScanned_ = 0;  // bytes after bufferHead_ already searched for CR LF
};

}  // namespace ql::platform
