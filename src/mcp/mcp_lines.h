// Line framing of the two stdio MCP servers: a capped reader of standard input (replies go out
// through common's writeAll).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmira::mcp {

// Reads newline-ended lines from a blocking descriptor it does not own. A line longer than the
// cap is skipped whole without being gathered, so a client that never sends a newline costs at
// most the cap in memory. The last line may lack its newline. A read error counts as end of
// input: the servers have nothing else to do with a broken standard input.
class LineReader {
 public:
  struct Options {
    std::size_t maximumBytes = 0;
    // Removes one carriage return before the newline (before the cap is applied).
    bool stripCarriageReturn = false;
  };

  LineReader(int fd, Options options);

  // The next line within the cap, without its line end; none at end of input.
  std::optional<std::string> next();

 private:
  bool fill();
  // Accepts the line held in `line_`, or reports that it must be skipped.
  bool finishLine(std::string& line);

  int fd_;
  Options options_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool endOfInput_ = false;
};

}  // namespace velmira::mcp
