/*
 * PipeWriter and PipeReader keep their state in a shared State. Main-queue watch callbacks reach
 * that State only through a weak pointer, so a callback that fires after its owner is destroyed
 * finds nothing and ends its watch. The writer writes at once when its queue was empty and arms a
 * writable watch only for the bytes the pipe did not take. The reader reads one chunk per readable
 * event until end of file or an error. LineBuffer keeps consumed bytes until the next feed and
 * remembers how far it has already searched for a line feed.
 */
#include "common/pipe_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velmira {

namespace {

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // A failed F_GETFL leaves the descriptor as it is, and a descriptor that is already non-blocking
  // is not touched again.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- PipeWriter

struct PipeWriter::State : std::enable_shared_from_this<PipeWriter::State> {
  MainQueue& queue;
  UniqueFd fd;
  FailureHandler onFailure;
  std::deque<std::string> queued;
  std::size_t offset = 0;  // written bytes of queued.front()
  std::size_t queuedBytes = 0;
  std::uint64_t writtenBytes = 0;
  MainQueue::WatchId watch = 0;
  bool closeWhenDrained = false;
  int error = 0;

  State(MainQueue& q, UniqueFd f, FailureHandler h)
      : queue(q), fd(std::move(f)), onFailure(std::move(h)) {}

  void stopWatching() {
    // std::exchange clears the id before unwatching, so the same watch is never unwatched twice.
    if (watch) queue.unwatch(std::exchange(watch, 0));
  }

  void closeNow() {
    stopWatching();
    fd.reset();
    queued.clear();
    offset = 0;
    queuedBytes = 0;
  }

  // Writes from the queue until it is empty or the pipe is full. Answers 0, or the errno.
  int flush() {
    while (!queued.empty()) {
      const std::string& front = queued.front();
      // A partial write only advances offset. For example, if the pipe takes 4 bytes of a 10-byte
      // front string, offset becomes 4, queuedBytes drops by 4, and the next write starts at byte
      // 4.
      const ssize_t n = ::write(fd.get(), front.data() + offset, front.size() - offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full pipe is not a failure: the rest waits for the writable watch.
        if (errno == EAGAIN) return 0;
        return errno;
      }
      offset += static_cast<std::size_t>(n);
      queuedBytes -= static_cast<std::size_t>(n);
      writtenBytes += static_cast<std::uint64_t>(n);
      if (offset == front.size()) {
        queued.pop_front();
        offset = 0;
      }
    }
    return 0;
  }

  void armIfNeeded() {
    // At most one watch exists at a time, and an empty queue needs none.
    if (queued.empty() || watch) return;
    // The callback holds only a weak pointer, so the queue's watch does not keep the State alive
    // after the writer is gone.
    std::weak_ptr<State> weak = weak_from_this();
    watch = queue.watchWritable(fd.get(), [weak] {
      auto self = weak.lock();
      if (!self) return false;
      return self->writable();
    });
  }

  // Watch callback: false ends the watch.
  bool writable() {
    const int failed = flush();
    if (failed) {
      // Clearing the id first keeps closeNow from unwatching the watch whose callback is running;
      // returning false ends that watch instead.
      watch = 0;  // the watch ends with this callback's answer
      error = failed;
      closeNow();
      // Moving the handler out means it can run at most once, even if it destroys the writer.
      if (auto handler = std::move(onFailure)) handler(failed);
      return false;
    }
    if (queued.empty()) {
      watch = 0;
      if (closeWhenDrained) fd.reset();
      return false;
    }
    return true;
  }
};

PipeWriter::PipeWriter(MainQueue& queue, UniqueFd fd, FailureHandler onFailure)
    : state_(std::make_shared<State>(queue, std::move(fd), std::move(onFailure))) {
  if (state_->fd) makeNonBlocking(state_->fd.get());
}

PipeWriter::~PipeWriter() { state_->closeNow(); }

bool PipeWriter::write(std::string bytes) {
  State& s = *state_;
  if (!s.fd || s.closeWhenDrained) return false;
  if (bytes.empty()) return true;
  const bool wasEmpty = s.queued.empty();
  s.queuedBytes += bytes.size();
  s.queued.push_back(std::move(bytes));
  // A direct write is tried only when nothing was queued before; otherwise the new bytes wait
  // behind the queued ones so the order is kept.
  if (wasEmpty) {
    if (const int failed = s.flush()) {
      s.error = failed;
      s.closeNow();
      return false;
    }
  }
  s.armIfNeeded();
  return true;
}

std::size_t PipeWriter::queuedBytes() const { return state_->queuedBytes; }
std::uint64_t PipeWriter::writtenBytes() const { return state_->writtenBytes; }
bool PipeWriter::isOpen() const { return static_cast<bool>(state_->fd); }
int PipeWriter::error() const { return state_->error; }
void PipeWriter::close() { state_->closeNow(); }

void PipeWriter::closeWhenDrained() {
  State& s = *state_;
  s.closeWhenDrained = true;
  if (s.queued.empty()) s.closeNow();
}

// ---- PipeReader

struct PipeReader::State : std::enable_shared_from_this<PipeReader::State> {
  MainQueue& queue;
  UniqueFd fd;
  ChunkHandler onChunk;
  EndHandler onEnd;
  MainQueue::WatchId watch = 0;

  State(MainQueue& q, UniqueFd f, ChunkHandler c, EndHandler e)
      : queue(q), fd(std::move(f)), onChunk(std::move(c)), onEnd(std::move(e)) {}

  void stop() {
    if (watch) queue.unwatch(std::exchange(watch, 0));
    fd.reset();
  }

  bool readable() {
    // The extra reference keeps the State alive through handlers that destroy the reader.
    auto keep = shared_from_this();  // a handler may destroy the reader
    char chunk[chunkSize];
    ssize_t n;
    do {
      n = ::read(fd.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    // EAGAIN means nothing was readable this time, so the watch continues.
    if (n < 0 && errno == EAGAIN) return true;
    if (n > 0) {
      if (onChunk) {
        auto handler = onChunk;  // may be replaced while it runs
        handler(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
      return watch != 0;  // stop() inside the handler ends the watch
    }
    // A read of 0 bytes is end of file and reaches the end handler as error 0.
    const int error = n < 0 ? errno : 0;
    watch = 0;
    fd.reset();
    if (auto handler = std::move(onEnd)) handler(error);
    return false;
  }
};

PipeReader::PipeReader(MainQueue& queue, UniqueFd fd, ChunkHandler onChunk, EndHandler onEnd)
    : state_(std::make_shared<State>(queue, std::move(fd), std::move(onChunk), std::move(onEnd))) {
  if (!state_->fd) return;
  makeNonBlocking(state_->fd.get());
  std::weak_ptr<State> weak = state_;
  state_->watch = queue.watchReadable(state_->fd.get(), [weak] {
    auto self = weak.lock();
    // The check on `watch` ends a watch that stop() has already cleared, even if the queue still
    // delivers an event for it.
    return self && self->watch && self->readable();
  });
}

PipeReader::~PipeReader() { state_->stop(); }
void PipeReader::stop() { state_->stop(); }
void PipeReader::setChunkHandler(ChunkHandler onChunk) { state_->onChunk = std::move(onChunk); }
bool PipeReader::watching() const { return state_->watch != 0; }

// ---- LineBuffer

LineBuffer::Result LineBuffer::feed(std::string_view chunk, const LineHandler& onLine) {
  // The consumed prefix is erased only here, at the start of the next feed, so the line handed to
  // a handler and pending() stay valid until then.
  compact();
  buffer_.append(chunk);
  // For example, with a cap of 8, 5 pending bytes and the chunk "ab\ncd\n" make 11 bytes, which is
  // over the cap, so neither line is handed out.
  if (rule_ == LineCap::beforeSplitting && size() > cap_) return Result::overCap;
  for (;;) {
    // The search resumes after the bytes already known to hold no line feed, so a long partial
    // line is not rescanned with each chunk.
    const std::size_t end = buffer_.find('\n', start_ + scanned_);
    if (end == std::string::npos) {
      scanned_ = size();
      break;
    }
    const std::size_t length = end - start_;
    scanned_ = length;
    // For example, with a cap of 4, the line "hello" has length 5 and answers overCap; lines
    // handed out before it stay consumed.
    if (rule_ == LineCap::afterSplitting && length > cap_) return Result::overCap;
    if (!onLine(std::string_view(buffer_).substr(start_, length))) return Result::stopped;
    start_ = end + 1;
    scanned_ = 0;
  }
  // The unfinished remainder is checked only after every complete line has been handed out.
  if (rule_ == LineCap::afterSplitting && size() > cap_) return Result::overCap;
  return Result::ok;
}

void LineBuffer::clear() {
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
}

void LineBuffer::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  start_ = 0;
}

}  // namespace velmira
