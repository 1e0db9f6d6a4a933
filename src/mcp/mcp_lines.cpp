#include "mcp/mcp_lines.h"

#include <unistd.h>

#include <cerrno>

namespace velmira::mcp {
namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

LineReader::LineReader(int fd, Options options) : fd_(fd), options_(options) {}

bool LineReader::fill() {
  if (endOfInput_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old, kReadChunk);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n <= 0) endOfInput_ = true;
  return n > 0;
}

bool LineReader::finishLine(std::string& line) {
  if (options_.stripCarriageReturn && !line.empty() && line.back() == '\r') line.pop_back();
  return line.size() <= options_.maximumBytes;
}

std::optional<std::string> LineReader::next() {
  // A line may carry one carriage return beyond the cap and still be accepted.
  const std::size_t keep = options_.maximumBytes + (options_.stripCarriageReturn ? 1 : 0);
  bool skipping = false;
  std::size_t scanned = 0;  // bytes after start_ known to hold no newline
  for (;;) {
    const std::size_t newline = buffer_.find('\n', start_ + scanned);
    if (newline == std::string::npos) {
      scanned = buffer_.size() - start_;
      if (skipping || scanned > keep) {
        // Nothing of an over-long line is kept: only the search for its end goes on.
        skipping = true;
        start_ = buffer_.size();
        scanned = 0;
      }
      if (fill()) continue;
      if (skipping || scanned == 0) return std::nullopt;
      std::string last = buffer_.substr(start_);
      start_ = buffer_.size();
      if (finishLine(last)) return last;
      return std::nullopt;
    }
    std::string line;
    if (!skipping) line.assign(buffer_, start_, newline - start_);
    start_ = newline + 1;
    scanned = 0;
    if (!skipping && finishLine(line)) return line;
    skipping = false;
  }
}

}  // namespace velmira::mcp
