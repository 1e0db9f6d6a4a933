#include "common/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velmira {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, signal);
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set_, nullptr))
    throwErrno(error, "pthread_sigmask");
  fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_) {
    const int error = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    throwErrno(error, "signalfd");
  }
}

StopSignals::~StopSignals() {
  // One that arrived after the program stopped must not end it with its default action now.
  signalfd_siginfo info{};
  while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  fd_.reset();
  ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

void StopSignals::unwatch() {
  if (queue_ && watch_) queue_->unwatch(watch_);
  queue_ = nullptr;
  watch_ = 0;
}

void StopSignals::watch(MainQueue& queue, std::function<void(int signal)> received) {
  unwatch();
  queue_ = &queue;
  watch_ = queue.watchReadable(fd_.get(), [fd = fd_.get(), received = std::move(received)] {
    // Read everything that is pending; each signal is handed over on its own.
    for (;;) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof info)) return true;
      received(static_cast<int>(info.ssi_signo));
    }
  });
}

void StopSignals::endNow(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached
}

}  // namespace velmira
