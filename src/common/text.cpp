#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace velmira {

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    for (std::uint64_t word; n - i >= 8; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
    }
    if (i == n) break;
    const std::size_t length = utf8SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

// Walks the grapheme boundaries of `utf8`, stopping after `limit` clusters. Answers the number
// of clusters seen and the byte offset of the last boundary reached. ICU maps ill-formed
// sequences to U+FFFD, so offsets stay those of the UTF-8 text.
std::pair<std::size_t, std::size_t> walkGraphemes(std::string_view utf8, std::size_t limit) {
  if (utf8.empty() || limit == 0) return {0, 0};
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("utext_openUTF8 failed");
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::size_t count = 0;
  std::size_t offset = 0;
  if (U_SUCCESS(status)) {
    iterator->setText(text, status);
    if (U_SUCCESS(status)) {
      iterator->first();
      for (int32_t boundary = iterator->next();
           boundary != icu::BreakIterator::DONE && count < limit; boundary = iterator->next()) {
        ++count;
        offset = static_cast<std::size_t>(boundary);
      }
    }
  }
  utext_close(text);
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator failed");
  return {count, offset};
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
  return walkGraphemes(utf8, static_cast<std::size_t>(-1)).first;
}

std::string firstGraphemes(std::string_view utf8, std::size_t count) {
  return std::string(utf8.substr(0, walkGraphemes(utf8, count).second));
}

std::string trimUnicodeWhitespace(std::string_view utf8) {
  // ICU's macros take 32-bit offsets; a character is at most 4 bytes, so each step looks at a
  // window of 4 bytes and texts of any size work.
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(s + begin, next, static_cast<int32_t>(std::min<std::size_t>(utf8.size() - begin, 4)), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin += static_cast<std::size_t>(next);
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    const std::size_t window = std::max(begin, end >= 4 ? end - 4 : 0);
    int32_t previous = static_cast<int32_t>(end - window);
    UChar32 c;
    U8_PREV(s + window, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = window + static_cast<std::size_t>(previous);
  }
  return std::string(utf8.substr(begin, end - begin));
}

bool isBlank(std::string_view utf8) { return trimUnicodeWhitespace(utf8).empty(); }

}  // namespace velmira
