// Control signals of the Linux service host: SIGTERM and SIGINT stop, SIGUSR1 pauses, SIGUSR2
// continues, SIGHUP reports a parameter change. The handlers only write to a self-pipe; the
// dispatcher's signal thread reads it and calls the service's control handler.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "platform/posix/ServicePosix.h"

namespace ql::platform::posix_service {

namespace {

// The self-pipe: the handlers write the signal number, the dispatcher's signal thread reads it.
// It lives as long as the process, so that a handler never writes to a closed descriptor.
int g_signalPipe[2] = {-1, -1};
std::once_flag g_signalPipeOnce;

sigset_t HandledSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : ControlSignals::kHandledSignals) sigaddset(&set, signo);
  return set;
}

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
  (void)written;  // a full pipe drops the signal; there are plenty queued already
  errno = saved;
}

void DrainSignalPipe() {
  unsigned char buf[64];
  while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
}

std::uint32_t ControlForSignal(int signo) {
  switch (signo) {
    case SIGUSR1:
      return kControlPause;
    case SIGUSR2:
      return kControlContinue;
    case SIGHUP:
      return kControlParamChange;
    default:
      return kControlStop;  // SIGTERM, SIGINT
  }
}

}  // namespace

Status ControlSignals::Open() {
  std::call_once(g_signalPipeOnce, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_signalPipe[0] = fds[0];
      g_signalPipe[1] = fds[1];
    }
  });
  if (g_signalPipe[0] < 0) return Status::Error("Cannot create the signal pipe");
  DrainSignalPipe();
  return Status::OK();
}

ControlSignals::ControlSignals() {
  // This thread, and the service threads it starts, keep the control signals blocked; the
  // signal thread alone takes them, so that a handler never runs inside the service's own work.
  const sigset_t handled = HandledSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &handled, &previousMask_);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // The others wait while one handler runs: signals pending together would otherwise have their
  // handlers stacked, and the last one set up writes its byte first (a stop overtaking the
  // hang-up sent before it).
  action.sa_mask = handled;
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i)
    ::sigaction(kHandledSignals[i], &action, &previous_[i]);
}

ControlSignals::~ControlSignals() {
  // With the signal thread gone the signals stay blocked, so a late one waits instead of taking
  // its default action while the program tears down; then the handlers and the mask go back.
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i)
    ::sigaction(kHandledSignals[i], &previous_[i], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

// Reads the pipe until it sees the byte 0, the dispatcher's own "end".
void ControlSignals::Loop(const ServiceEntry& entry) {
  // Now that the handlers are in place: a signal that arrived while the signals were blocked
  // (BlockControlSignals) is delivered here and now.
  const sigset_t handled = HandledSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  for (;;) {
    pollfd p{g_signalPipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char buf[64];
    const ssize_t n = ::read(g_signalPipe[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 0) return;
      if (entry.onControl) entry.onControl(ControlForSignal(buf[i]));
    }
  }
}

void ControlSignals::EndLoop() {
  const unsigned char end = 0;
  while (::write(g_signalPipe[1], &end, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace ql::platform::posix_service

namespace ql::platform {

void BlockControlSignals() {
  const sigset_t handled = posix_service::HandledSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
}

}  // namespace ql::platform
