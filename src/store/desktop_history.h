// The manifest scanner: one forward pass over the bytes of a library manifest that walks only the
// objects on the way to its history arrays and skips every other value by counting brackets.
//
// Pure and reentrant: no state between calls, no file access; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/desktop_history_kernels.h"

namespace velmira {

class DesktopHistory {
 public:
  DesktopHistory() = delete;

  // A history array's place in the manifest file: offset of its "[", its length through "]",
  // and the number of bytes between the member's colon and the "[".
  using Range = std::array<std::int64_t, 3>;
  // A run of kept rows: file offset of its first byte and its length.
  using Run = std::array<std::int64_t, 2>;

  struct Index {
    std::string text;    // the manifest with moved strings replaced; empty when ranges-only
    std::string marker;  // "$velmira-" and a fresh upper-case UUID
    std::map<std::string, Range> ranges;  // by member name: the last array of that name wins
    // The moved strings back to back, quotation marks and escapes kept; empty when ranges-only,
    // and after indexInPlace, which hands them to its sink instead.
    std::string payload;
  };

  // Receives the moved strings of an in-place index one by one, in payload order. The bytes are
  // the manifest buffer's own and are overwritten as soon as the call returns.
  using PayloadSink = std::function<void(std::string_view)>;

  // Moves every string of 4096 bytes or more (quotation marks included) that lies inside one of
  // the history arrays ("data"."callRecords" and "data"."hostState"."operations", "receipts",
  // "jobs", "outcomes") and is not a member key into the payload, leaving
  // {"MARKER":[OFFSET,LENGTH]} in its place. With `rangesOnly`, answers only the ranges (and a
  // marker) and checks no moved string.
  //
  // The walk checks only what it needs, so much that is not JSON passes ({"a":1 "b":2},
  // {"a":tru}, {"a":1,}, {"a":}, [1,,{]}: scalars are never read, commas between members are
  // optional and brackets inside a skipped value are counted, not matched). It throws
  // DesktopError "DataError" for exactly these:
  // - no bytes; after an optional byte order mark and white space, anything but one object
  //   followed by white space alone;
  // - in the walked objects (the top one, "data", "data"."hostState"): a member that does not
  //   begin with a string key, a key without its closing quotation mark or its colon, a colon
  //   with nothing after it;
  // - a skipped value whose brackets do not close, or a string without its closing mark;
  // - a string to be moved that fails validString (desktop_history_kernels.h);
  // - in a full index, text that is not well-formed UTF-8.
  // A key on the walked path with an escape or a byte of 0x80 or more is decoded by the JSON
  // reader, and one it refuses fails with the reader's own error (nlohmann::json::parse_error).
  //
  // The full index copies the bytes first; indexInPlace avoids that copy.
  static Index index(std::string_view manifest, bool rangesOnly = false);
  // The same with a chosen kernel build (tests and benchmarks compare them).
  static Index index(std::string_view manifest, bool rangesOnly, history_kernels::Isa isa);
  // The full index of the manifest held in `manifest`, written over the manifest itself: each
  // moved string goes to `sink` and leaves a shorter reference, so the text never catches up
  // with the bytes still to be read and the answer's text is `manifest`'s own buffer. A manifest
  // of any size thus needs no second buffer. `sink` may throw, which ends the index.
  static Index indexInPlace(std::string manifest, const PayloadSink& sink,
                            history_kernels::Isa isa = history_kernels::bestIsa());

  // For the bytes of one history array exactly as they stand in the file (from its "[" to its
  // "]", which lies at file offset `at`), the runs of rows that stay when the rows numbered in
  // `omitting` are dropped, in file order. The array must hold exactly `count` rows.
  // Throws DesktopError "DataError" for anything else.
  static std::vector<Run> keptRows(std::string_view array, std::int64_t at, std::int64_t count,
                                   const std::set<std::int64_t>& omitting);

  // The history cache folder of one grant below `cacheRoot` (the caches folder of this
  // application): cacheRoot/"HistoryIndex-v1"/sha256Hex(grant), created 0700 with any missing
  // parents. "HistoryIndex-v1" and the grant's folder must then be private: a folder of this
  // user whose mode was changed gets 0700 back; a link, an item that is no folder or another
  // user's folder throws the file store's DesktopError (fileError), as does a failure of the
  // file system.
  static std::filesystem::path cacheDirectory(const std::filesystem::path& cacheRoot,
                                              std::string_view grant);
};

}  // namespace velmira
