// Status reports of the Linux service host: systemd's notify protocol over a datagram socket.
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Debug.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/ServicePosix.h"

namespace ql::platform::posix_service {

NotifySink::NotifySink(std::string name) : name_(std::move(name)) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address != nullptr) address_ = address;
}

Status NotifySink::SetStatus(const ServiceStatus& s) {
  std::string message;
  // Running and StopPending add a protocol line of their own; any other state sends just its
  // STATUS text.
  if (s.state == ServiceState::Running) message += "READY=1\n";
  if (s.state == ServiceState::StopPending) message += "STOPPING=1\n";
  message += "STATUS=";
  message += ServiceStateText(s.state);
  // Returning here also keeps an empty address from Send, which reads address_[0].
  if (address_.empty()) {
    DebugOutput(ServiceStatusReportText(name_, s));
    return Status::OK();
  }
  return Send(message);
}

void NotifySink::LogError(std::string_view text) {
  WriteEventLog(name_, MessageKind::Error, text);
}

Status NotifySink::Send(const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below sun_path's, so a path keeps a terminating zero from the cleared addr.
  if (address_.size() >= sizeof addr.sun_path || (address_[0] != '/' && address_[0] != '@')) {
    return Status::Error("Invalid notify socket address: " + address_);
  }
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  if (address_[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // The length covers just the bytes of the name, because in an abstract name trailing zeros count
  // too: "@abc" becomes a zero byte and "abc", 4 bytes after the offset.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // Opened on the first send and kept for later ones; after a failure the next call tries again.
  if (socket_.Get() < 0) socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_.Get() < 0 || ::sendto(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    return PosixError(errno);
  }
  return Status::OK();
}

}  // namespace ql::platform::posix_service
