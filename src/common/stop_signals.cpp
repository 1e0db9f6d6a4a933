#include "common/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace velmira {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler needs, readable from a signal handler.
std::atomic<int> signalPipe{-1};
std::atomic<pid_t> owner{0};

void caught(int signal) {
  const int savedErrno = errno;
  // A child forked by a library, between fork and exec: the signal is meant for it and ends it
  // as it would by default, rather than reaching our main queue through the inherited pipe.
  if (::getpid() != owner.load()) {
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    errno = savedErrno;
    return;
  }
  const unsigned char byte = static_cast<unsigned char>(signal);
  // The pipe does not block: with 64 KiB of requests to stop already waiting, one more adds
  // nothing.
  [[maybe_unused]] const auto written = ::write(signalPipe.load(), &byte, 1);
  errno = savedErrno;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  try {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno("stop signals pipe");
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    owner = ::getpid();
    signalPipe = write_.get();
    struct sigaction action {};
    action.sa_handler = caught;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (const int signal : kStopSignals) {
      if (::sigaction(signal, &action, nullptr) != 0) throwErrno("sigaction");
    }
  } catch (...) {
    // Default actions, and no launcher's block left behind: every process started from here
    // would inherit it.
    for (const int each : kStopSignals) std::signal(each, SIG_DFL);
    signalPipe = -1;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    throw;
  }
  // Any that waited while blocked are delivered to the handler now.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  for (const int signal : kStopSignals) std::signal(signal, SIG_DFL);
  signalPipe = -1;
  // One that arrived after the program stopped is dropped with the pipe.
}

void StopSignals::unwatch() {
  if (queue_ && watch_) queue_->unwatch(watch_);
  queue_ = nullptr;
  watch_ = 0;
}

void StopSignals::watch(MainQueue& queue, std::function<void(int signal)> received) {
  unwatch();
  queue_ = &queue;
  // Shared: the queue may call a copy of the watch.
  auto last = std::make_shared<std::optional<Clock::time_point>>();
  auto readAll = [&queue, fd = read_.get(), last, received = std::move(received)] {
    // Read everything that is pending; each request is handed over on its own.
    for (;;) {
      unsigned char signal = 0;
      const ssize_t n = ::read(fd, &signal, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return true;
      const auto now = queue.now();
      if (*last && now - **last < kOneRequest) continue;
      *last = now;
      received(signal);
    }
  };
  watch_ = queue.watchReadable(read_.get(), std::move(readAll));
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

void StopSignals::blockUntilExec() {
  const sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace velmira
