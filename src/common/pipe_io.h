// Pipes on the main queue: a writer that never blocks (bytes the pipe cannot take now wait in a
// queue), a reader that hands over whatever arrives, and a line splitter with a byte cap.
//
// Handlers run on the main queue and may destroy the object that called them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

class PipeWriter {
 public:
  // Called once, on the main queue, when a write that was queued fails later (EPIPE when the
  // reader has gone, for example); the writer is then closed and its queue dropped.
  using FailureHandler = std::function<void(int error)>;

  // Takes `fd` and makes it non-blocking.
  PipeWriter(MainQueue& queue, UniqueFd fd, FailureHandler onFailure = {});
  // Closes the descriptor; queued bytes are dropped.
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes what the pipe takes now and queues the rest behind anything already queued. False
  // when the writer is closed or has failed, or when this write failed at once (error() then
  // holds its errno; the failure handler is not called for it); nothing is queued then.
  bool write(std::string bytes);
  // Bytes accepted and not yet written to the pipe.
  std::size_t queuedBytes() const;
  // Bytes written to the pipe so far (kept after a failure), so that a caller can tell which of
  // its writes got through whole.
  std::uint64_t writtenBytes() const;
  bool isOpen() const;
  // The errno of the failure, or 0.
  int error() const;
  // Closes now; queued bytes are dropped.
  void close();
  // Closes once the queue has been written (at once when it is empty); a later failure still
  // reaches the failure handler.
  void closeWhenDrained();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class PipeReader {
 public:
  // Each chunk read (never empty). At most `chunkSize` bytes per call.
  using ChunkHandler = std::function<void(std::string_view chunk)>;
  // End of file, or a read error (its errno; 0 at end of file). Called once; the watch ends.
  using EndHandler = std::function<void(int error)>;

  static constexpr std::size_t chunkSize = 65536;

  // Takes `fd`, makes it non-blocking and watches it on `queue`; reads one chunk each time
  // the descriptor is readable.
  PipeReader(MainQueue& queue, UniqueFd fd, ChunkHandler onChunk, EndHandler onEnd = {});
  // Stops watching and closes the descriptor.
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Stops watching (no handler runs again) and closes the descriptor.
  void stop();
  // Replaces the chunk handler (the end handler stays).
  void setChunkHandler(ChunkHandler onChunk);
  bool watching() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Where a line buffer's byte cap is counted.
enum class LineCap {
  // Every unconsumed byte after a chunk is appended, complete lines of the chunk included:
  // over the cap, no line of that chunk is handed out.
  beforeSplitting,
  // Each complete line (without its line feed), and the remainder without a line feed once the
  // complete lines have been handed out.
  afterSplitting,
};

// Splits bytes into lines ended by byte 10.
class LineBuffer {
 public:
  enum class Result {
    ok,       // every complete line handed out; the remainder waits for more bytes
    overCap,  // more than `cap` bytes, counted as the rule says
    stopped,  // the line handler answered false; that line stays at the front of the buffer
  };
  // Takes a line without its line feed; false stops.
  using LineHandler = std::function<bool(std::string_view line)>;

  LineBuffer(std::size_t cap, LineCap rule) : cap_(cap), rule_(rule) {}

  // Appends `chunk` and hands out the complete lines in order. Lines handed out before a
  // failure stay consumed. The handler must not call feed() of the same buffer.
  Result feed(std::string_view chunk, const LineHandler& onLine);
  // Bytes not yet consumed.
  std::size_t size() const { return buffer_.size() - start_; }
  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
  void clear();

 private:
  void compact();

  std::size_t cap_;
  LineCap rule_;
  std::string buffer_;
  std::size_t start_ = 0;    // consumed prefix, dropped lazily
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
};

}  // namespace velmira
