#include "store/desktop_history.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/desktop_error.h"
#include "common/large_string.h"
#include "common/uuid.h"

namespace velmira {
namespace {

using history_kernels::Kernels;

constexpr std::size_t kMovedStringMinimum = 4096;  // bytes, quotation marks included
constexpr std::string_view kMarkerPrefix = "$velmira-";
// Text is copied in pieces of about this size, small enough to be read back from the cache.
constexpr std::size_t kTextFlush = 32u << 10;

[[noreturn]] void dataError() { throw DesktopError(ErrorName::DataError); }

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where a key sits on the walk decides what its value is to the scanner.
enum class Member { other, data, hostState, history };

Member classify(int depth, std::string_view key) {
  switch (depth) {
    case 0:
      return key == "data" ? Member::data : Member::other;
    case 1:
      if (key == "hostState") return Member::hostState;
      return key == "callRecords" ? Member::history : Member::other;
    default:
      return key == "operations" || key == "receipts" || key == "jobs" || key == "outcomes"
                 ? Member::history
                 : Member::other;
  }
}

class Scanner {
 public:
  // A ranges-only scan reads `input`; a full one is given the string that holds it and writes
  // the text over it.
  Scanner(std::string_view input, const Kernels& kernels)
      : in_(input.data()), n_(input.size()), rangesOnly_(true), k_(kernels) {}
  Scanner(std::string buffer, const Kernels& kernels, const DesktopHistory::PayloadSink& sink)
      : buffer_(std::move(buffer)),
        out_(buffer_.data()),
        in_(out_),
        n_(buffer_.size()),
        rangesOnly_(false),
        k_(kernels),
        sink_(&sink) {}

  DesktopHistory::Index run() {
    if (n_ == 0) dataError();
    if (n_ >= 3 && std::memcmp(in_, "\xEF\xBB\xBF", 3) == 0) cur_ = copyMark_ = 3;
    index_.marker = std::string(kMarkerPrefix) + Uuid::random().string();
    skipSpace();
    walkObject(0);
    skipSpace();
    if (cur_ != n_) dataError();
    if (!rangesOnly_) {
      appendText(n_);
      if (!textValid_) dataError();
      buffer_.resize(written_);
      releaseLargeStringTail(buffer_);
      index_.text = std::move(buffer_);
    }
    return std::move(index_);
  }

 private:
  char at(std::size_t i) const { return in_[i]; }
  bool more() const { return cur_ < n_; }

  void skipSpace() {
    while (cur_ < n_ && isSpace(in_[cur_])) ++cur_;
  }

  // The cursor is at an opening quotation mark; moves it past the closing one.
  void stepOverString() {
    if (!more() || at(cur_) != '"') dataError();
    const char* close = history_kernels::findStringEnd(in_ + cur_ + 1, in_ + n_);
    if (close == nullptr) dataError();
    cur_ = static_cast<std::size_t>(close - in_) + 1;
  }

  std::string decodeKey(std::size_t start, std::size_t end) const {
    const std::string_view raw(in_ + start + 1, end - start - 2);
    bool plain = true;
    for (char c : raw) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) return std::string(raw);
    // Escapes and non-ASCII keys go through the JSON reader; what it refuses fails with its
    // own error.
    const nlohmann::json key = nlohmann::json::parse(in_ + start, in_ + end);
    if (!key.is_string()) dataError();
    return key.get<std::string>();
  }

  void walkObject(int depth) {
    if (!more() || at(cur_) != '{') dataError();
    ++cur_;
    skipSpace();
    for (;;) {
      if (!more() || at(cur_) != '"') {
        if (!more() || at(cur_) != '}') dataError();
        ++cur_;
        return;
      }
      const std::size_t keyStart = cur_;
      stepOverString();
      const std::string key = decodeKey(keyStart, cur_);
      skipSpace();
      if (!more() || at(cur_) != ':') dataError();
      ++cur_;
      const std::size_t afterColon = cur_;
      skipSpace();
      if (!more()) dataError();
      const std::size_t valueStart = cur_;
      const char first = at(valueStart);
      switch (classify(depth, key)) {
        case Member::data:
          if (first == '{') {
            walkObject(1);
            break;
          }
          skipValue(false);
          break;
        case Member::hostState:
          if (first == '{') {
            walkObject(2);
            break;
          }
          skipValue(false);
          break;
        case Member::history:
          skipValue(first == '[' && !rangesOnly_);
          if (first == '[') {
            index_.ranges[key] = {static_cast<std::int64_t>(valueStart),
                                  static_cast<std::int64_t>(cur_ - valueStart),
                                  static_cast<std::int64_t>(valueStart - afterColon)};
          }
          break;
        case Member::other:
          skipValue(false);
          break;
      }
      skipSpace();
      if (more() && at(cur_) == ',') {
        ++cur_;
        skipSpace();
      }
    }
  }

  void skipValue(bool moving) {
    std::int64_t depth = 0;
    for (;;) {
      if (!more()) dataError();  // reached only with depth above 0
      const char c = at(cur_);
      if (c == '"' && moving) {
        stepOverHistoryString();
      } else if (c == '"') {
        stepOverString();
        flushText();
      } else if (depth > 0) {
        if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          --depth;
        }
        ++cur_;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++cur_;
      } else {
        skipScalar();
        return;
      }
      if (depth <= 0) return;
      // Inside nesting only quotation marks and brackets matter: jump to the next one.
      cur_ = static_cast<std::size_t>(k_.findStructural(in_ + cur_, in_ + n_) - in_);
    }
  }

  // A string inside a history array. Most stay in the text, where the text's own check covers
  // them: their end is found by the byte search alone, within the first bytes a moved string
  // must have. A string that runs past them is scanned again from its start, finding its end
  // and checking it in one pass, and moved unless it is a member key.
  void stepOverHistoryString() {
    const std::size_t start = cur_;
    const char* window = in_ + std::min(n_, start + kMovedStringMinimum - 1);
    if (const char* close = history_kernels::findStringEnd(in_ + start + 1, window)) {
      cur_ = static_cast<std::size_t>(close - in_) + 1;
      flushText();
      return;
    }
    bool valid = false;
    const char* close = k_.scanString(in_ + start + 1, in_ + n_, valid);
    if (close == nullptr) dataError();
    cur_ = static_cast<std::size_t>(close - in_) + 1;
    if (followedByColon(cur_)) return;
    if (!valid) dataError();
    moveString(start, cur_);
  }

  // Copies what the walk has passed into the text once enough has gathered, while those bytes
  // are still in the cache. The cursor is just past a closing quotation mark, which no UTF-8
  // sequence spans.
  void flushText() {
    if (!rangesOnly_ && cur_ - copyMark_ >= kTextFlush) appendText(cur_);
  }

  void skipScalar() {
    while (cur_ < n_) {
      const char c = in_[cur_];
      if (isSpace(c) || c == ',' || c == ']' || c == '}') return;
      ++cur_;
    }
  }

  bool followedByColon(std::size_t i) const {
    while (i < n_ && isSpace(in_[i])) ++i;
    return i < n_ && in_[i] == ':';
  }

  // Hands the checked string [start, end) to the sink and writes its reference in its place.
  // The text so far ends at or before `start` and the reference is shorter than the string, so
  // the reference overwrites only bytes already read.
  void moveString(std::size_t start, std::size_t end) {
    appendText(start);
    (*sink_)(std::string_view(in_ + start, end - start));
    // At most 93 bytes (two numbers of up to 20 digits), where the string had 4096 or more.
    char* at = out_ + written_;
    const auto put = [&](std::string_view bytes) {
      std::memcpy(at, bytes.data(), bytes.size());
      at += bytes.size();
    };
    char* const room = out_ + end;
    put("{\"");
    put(index_.marker);
    put("\":[");
    at = std::to_chars(at, room, payloadSize_).ptr;
    put(",");
    at = std::to_chars(at, room, end - start).ptr;
    put("]}");
    written_ = static_cast<std::size_t>(at - out_);
    payloadSize_ += end - start;
    copyMark_ = end;
  }

  // Moves the input from the copy mark up to `end` down to the end of the text. Each piece ends
  // just before a quotation mark or at the end, so checking the pieces one by one checks the
  // whole text; the verdict waits for the end, after every other error of the walk.
  void appendText(std::size_t end) {
    const std::size_t len = end - copyMark_;
    if (textValid_ && !k_.validUtf8(in_ + copyMark_, len)) textValid_ = false;
    // Until the first moved string (or byte order mark) the text is already in place.
    if (written_ != copyMark_) std::memmove(out_ + written_, in_ + copyMark_, len);
    written_ += len;
    copyMark_ = end;
  }

  std::string buffer_;  // full index: the manifest, and the text as it is written over it
  char* out_ = nullptr;
  const char* in_;
  std::size_t n_;
  bool rangesOnly_;
  const Kernels& k_;
  const DesktopHistory::PayloadSink* sink_ = nullptr;
  std::size_t cur_ = 0;
  std::size_t copyMark_ = 0;
  std::size_t written_ = 0;  // the text's length, at the front of the buffer
  std::size_t payloadSize_ = 0;
  bool textValid_ = true;
  DesktopHistory::Index index_;
};

}  // namespace

DesktopHistory::Index DesktopHistory::index(std::string_view manifest, bool rangesOnly) {
  return index(manifest, rangesOnly, history_kernels::bestIsa());
}

DesktopHistory::Index DesktopHistory::index(std::string_view manifest, bool rangesOnly,
                                            history_kernels::Isa isa) {
  const Kernels& kernels = history_kernels::kernelsFor(isa);
  if (rangesOnly) return Scanner(manifest, kernels).run();
  std::string payload;
  const PayloadSink gather = [&](std::string_view piece) { payload.append(piece); };
  Index index = Scanner(std::string(manifest), kernels, gather).run();
  index.payload = std::move(payload);
  return index;
}

DesktopHistory::Index DesktopHistory::indexInPlace(std::string manifest, const PayloadSink& sink,
                                                   history_kernels::Isa isa) {
  return Scanner(std::move(manifest), history_kernels::kernelsFor(isa), sink).run();
}

std::vector<DesktopHistory::Run> DesktopHistory::keptRows(std::string_view array, std::int64_t at,
                                                          std::int64_t count,
                                                          const std::set<std::int64_t>& omitting) {
  const std::size_t n = array.size();
  if (n == 0 || array.front() != '[' || array.back() != ']') dataError();
  const char* in = array.data();
  std::vector<Run> runs;
  std::int64_t depth = 0;
  std::int64_t row = 0;
  std::size_t rowStart = 1;
  bool open = false;  // a run of kept rows is open
  std::size_t runStart = 0;
  std::size_t runEnd = 0;
  bool closed = false;  // the final "]" ended the last row
  auto emit = [&] {
    runs.push_back(
        {at + static_cast<std::int64_t>(runStart), static_cast<std::int64_t>(runEnd - runStart)});
    open = false;
  };
  std::size_t i = 1;
  while (i < n) {
    const char c = in[i];
    if (c == '"') {
      const char* close = history_kernels::findStringEnd(in + i + 1, in + n);
      if (close == nullptr) dataError();
      i = static_cast<std::size_t>(close - in) + 1;
      continue;
    }
    if (depth != 0) {
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ',' || c == ']') {
      if (rowStart >= i) dataError();  // an empty row
      if (omitting.count(row)) {
        if (open) emit();
      } else {
        if (!open) {
          open = true;
          runStart = rowStart;
        }
        runEnd = i;
      }
      ++row;
      rowStart = i + 1;
      if (c == ']') {
        if (i != n - 1) dataError();
        closed = true;
      }
    }
    ++i;
  }
  if (row != count || depth != 0 || !closed) dataError();
  if (open) emit();
  return runs;
}

}  // namespace velmira
