/*
 * Checks the manifest indexer and the row picker against hand-built JSON, running every kernel
 * build this CPU offers. Most inputs put a history array at data.hostState.operations; indexAll
 * runs each build, compares it with the portable one and returns that answer, while
 * expectDataError needs every build to refuse. Strings of 4096 bytes or more, quotation marks
 * included, inside a history array move into the payload, and a marker reference with their
 * payload offset and length takes their place. Each range is the array's byte offset, its length
 * and the whitespace between the colon and '['.
 */
#include "store/desktop_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/desktop_error.h"

namespace velmira {
namespace {

using history_kernels::Isa;
using Index = DesktopHistory::Index;
using Range = DesktopHistory::Range;
using Runs = std::vector<DesktopHistory::Run>;

// A JSON string of exactly `total` bytes, quotation marks included.
std::string longString(std::size_t total, char fill = 'a') {
  // total must be at least 2, or the subtraction wraps; longString(4096) holds 4094 fill bytes.
  return "\"" + std::string(total - 2, fill) + "\"";
}

std::string inOperations(const std::string& rows) {
  // The suffix "]}}}" is four bytes, so the array's ']' sits at size - 4 and its length is size -
  // 3 - offset of '['.
  return R"({"data":{"hostState":{"operations":[)" + rows + "]}}}";
}

// The reference a moved string leaves behind, with the marker spelled "M".
std::string ref(std::size_t offset, std::size_t length) {
  // ref(0, 4096) gives {"M":[0,4096]}: payload offset first, then the moved string's length with
  // its quotation marks.
  return "{\"M\":[" + std::to_string(offset) + "," + std::to_string(length) + "]}";
}

// The text with this index's marker written as "M", so expectations can be spelled out.
std::string textWithM(const Index& index) {
  std::string text = index.text;
  // Each search starts again from the front of the text, since the replacement changes the
  // positions of later markers.
  for (std::size_t at; (at = text.find(index.marker)) != std::string::npos;)
    text.replace(at, index.marker.size(), "M");
  return text;
}

bool isDataError(const DesktopError& e) {
  // Only a DataError with the default shell message counts; any other name or message fails the
  // expectation.
  return e.name() == ErrorName::DataError && e.message() == ShellMessage::Default;
}

void expectDataError(std::string_view input, bool rangesOnly = false) {
  // Each build is tried on its own, so a build that accepts is reported by name with the first 120
  // bytes of input; an exception that is not a DesktopError escapes and fails the test.
  for (Isa isa : history_kernels::availableIsas()) {
    try {
      DesktopHistory::index(input, rangesOnly, isa);
      ADD_FAILURE() << "accepted with " << history_kernels::isaName(isa) << ": "
                    << input.substr(0, 120);
    } catch (const DesktopError& e) {
      EXPECT_TRUE(isDataError(e)) << input.substr(0, 120);
    }
  }
}

// Every kernel build must give the same index; answers the portable one.
Index indexAll(std::string_view input, bool rangesOnly = false) {
  // Every index call makes a fresh marker, so texts are compared only after textWithM spells each
  // marker as "M".
  Index reference = DesktopHistory::index(input, rangesOnly, Isa::portable);
  for (Isa isa : history_kernels::availableIsas()) {
    const Index other = DesktopHistory::index(input, rangesOnly, isa);
    EXPECT_EQ(textWithM(other), textWithM(reference)) << history_kernels::isaName(isa);
    EXPECT_EQ(other.ranges, reference.ranges) << history_kernels::isaName(isa);
    EXPECT_EQ(other.payload, reference.payload) << history_kernels::isaName(isa);
  }
  return reference;
}

TEST(DesktopHistoryIndex, MarkerIsFreshUpperCaseUuid) {
  // The ranges-only index still gets its own marker, distinct from the full one.
  const Index a = DesktopHistory::index("{}");
  const Index b = DesktopHistory::index("{}", true);
  EXPECT_THAT(a.marker,
              ::testing::MatchesRegex(
                  "\\$velmira-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
  // "$velmira-" is 9 bytes and the UUID 36, giving 45.
  EXPECT_EQ(a.marker.size(), 45u);
  EXPECT_NE(a.marker, b.marker);
}

TEST(DesktopHistoryIndex, MovesStringsFromTheBoundaryOn) {
  const std::string s4095 = longString(4095);
  const std::string s4096 = longString(4096, 'b');
  const std::string s5000 = longString(5000, 'c');
  // The 4095-byte string stays; the 4096-byte one moves to payload offset 0 and the 5000-byte one,
  // inside an object row, to offset 4096.
  const std::string input = inOperations(s4095 + ", " + s4096 + ",{\"k\":" + s5000 + "}");
  const Index index = indexAll(input);
  EXPECT_EQ(textWithM(index),
            inOperations(s4095 + ", " + ref(0, 4096) + ",{\"k\":" + ref(4096, 5000) + "}"));
  EXPECT_EQ(index.payload, s4096 + s5000);
  const std::size_t open = input.find('[');
  EXPECT_EQ(
      index.ranges,
      (std::map<std::string, Range>{{"operations",
                                     {static_cast<std::int64_t>(open),
                                      static_cast<std::int64_t>(input.size() - 3 - open), 0}}}));
}

TEST(DesktopHistoryIndex, EscapesAtTheBoundaryDoNotEndAString) {
  // An escaped quotation mark or a run of backslashes just before the 4096th byte: the string's
  // real end decides whether it moves.
  for (const std::string ending : {"\\\"", "\\\\", "\\\\\\\"", "\\\"\\\\"}) {
    // Totals run from 4090 to 4100, so the escape lands on both sides of the 4096 threshold; a
    // scan that ended at an escaped quotation mark would see a shorter string and keep it.
    for (std::size_t total = 4090; total <= 4100; ++total) {
      const std::string s = "\"" + std::string(total - 2 - ending.size(), 'e') + ending + "\"";
      SCOPED_TRACE(::testing::PrintToString(ending) + " " + std::to_string(total));
      const Index index = indexAll(inOperations(s + ",1"));
      if (total >= 4096) {
        EXPECT_EQ(textWithM(index), inOperations(ref(0, total) + ",1"));
        EXPECT_EQ(index.payload, s);
      } else {
        EXPECT_EQ(index.text, inOperations(s + ",1"));
      }
    }
  }
}

TEST(DesktopHistoryIndex, ByteOrderMarkCountsInRangesButNotInText) {
  const std::string body = R"({"data": {"callRecords":   [1, 2]}})";
  // The three BOM bytes are dropped from the text but still count in offsets: '[' is at
  // body.find('[') + 3, the array "[1, 2]" is 6 bytes, and the 3 is the spaces after the colon.
  const Index index = indexAll("\xEF\xBB\xBF" + body);
  EXPECT_EQ(index.text, body);
  const std::int64_t open = static_cast<std::int64_t>(body.find('[')) + 3;
  EXPECT_EQ(index.ranges.at("callRecords"), (Range{open, 6, 3}));
}

TEST(DesktopHistoryIndex, FindsEveryHistoryArrayAndOnlyAtItsLevel) {
  const std::string big = longString(4096, '~');
  const std::string input = R"({"data":{"jobs":[)" + big + R"(],"callRecords":[)" + big +
                            R"(],"hostState":{"callRecords":[)" + big + R"(],"receipts" :)" +
                            "\n [" + big + R"(],"jobs":[],"outcomes":{"a":)" + big +
                            R"(},"operations":7}},"hostState":{"jobs":[)" + big + "]}}";
  // Here the history arrays sit at data.callRecords and data.hostState; jobs, callRecords and
  // outcomes at other levels, or with an object value, record no range.
  const Index index = indexAll(input);
  // Only data.callRecords, hostState.receipts and hostState.jobs are history arrays; the
  // object and the scalar record nothing.
  EXPECT_THAT(index.ranges,
              ::testing::ElementsAre(::testing::Key("callRecords"), ::testing::Key("jobs"),
                                     ::testing::Key("receipts")));
  EXPECT_EQ(index.ranges.at("receipts")[2], 2);  // "\n " between the colon and "["
  EXPECT_EQ(index.ranges.at("jobs")[1], 2);
  // Only the two strings inside recorded arrays move; the other four copies stay, leaving 4 × 4094
  // tilde bytes in the text.
  EXPECT_EQ(index.payload, big + big);
  EXPECT_EQ(std::count(index.text.begin(), index.text.end(), '~'), 4 * 4094);
}

TEST(DesktopHistoryIndex, LastArrayOfARepeatedNameWins) {
  const std::string input =
      R"({"data":{"hostState":{"jobs":[1],"jobs":[2,3],"jobs":{}}},"data":{"hostState":{"x":0}}})";
  // The later array [2,3] replaces [1]; the object value of the third "jobs" and the second
  // "data", which has no jobs, leave it in place.
  const Index index = indexAll(input);
  const std::int64_t second = static_cast<std::int64_t>(input.find("[2,3]"));
  EXPECT_EQ(index.ranges, (std::map<std::string, Range>{{"jobs", {second, 5, 0}}}));
}

TEST(DesktopHistoryIndex, KeysAreMatchedAfterDecoding) {
  const std::string big = longString(4096);
  // "d\u0061ta" is "data" and "host\u0053tate" is "hostState".
  const std::string input = R"({"d\u0061ta":{"host\u0053tate":{"operations":[{")" +
                            std::string(4100, 'k') + R"(" : )" + big + "}]}}}";
  // The 4100-byte key is a key, not a value, so it stays in the text however long it is.
  const Index index = indexAll(input);
  EXPECT_EQ(index.payload, big);  // the long key stays, its value moves
  EXPECT_THAT(index.ranges, ::testing::ElementsAre(::testing::Key("operations")));
  EXPECT_NE(index.text.find(std::string(4100, 'k')), std::string::npos);
}

TEST(DesktopHistoryIndex, AcceptsWhatTheScannerDoesNotCheck) {
  // Each input has balanced brackets, closed strings and a string key before every colon; values,
  // commas and literals go unchecked.
  for (const char* input : {"{}", " {\"a\":1,} ", "{\"a\":}", "{\"a\":[1,,{]}}",
                            "{\"data\":{\"hostState\":{\"jobs\":[,]},}}", "{\"a\":-+x}",
                            "{\"a\":1 \"b\":2}", "{\"a\":tru}"}) {
    SCOPED_TRACE(input);
    EXPECT_NO_THROW(indexAll(input));
  }
}

TEST(DesktopHistoryIndex, RefusesMalformedStructure) {
  // Empty or whitespace-only input, a top level that is not one object, unbalanced brackets,
  // unterminated strings, a missing colon, a non-string key and bytes after the object are refused
  // in both modes.
  for (const char* input :
       {"", "   ", "\xEF\xBB\xBF", "[]", "\"x\"", "{", "{\"a\"}", "{\"a\" 1}",
        "{\"a\":", "{\"a\":   ", "{\"a\":1 \"b\":2", "{1:2}", "{\"a\":\"x}", "{\"a\":[1,2}",
        "{} {}", "{}x", "{\"a\":{\"b\":[}}", "{\"a\":\"\\\"}"}) {
    SCOPED_TRACE(input);
    expectDataError(input);
    expectDataError(input, true);
  }
}

TEST(DesktopHistoryIndex, KeyTheReaderRefusesFailsWithItsOwnError) {
  // The invalid escape and the lone 0xC3 byte fail in the JSON library's own decoding of a walked
  // key, so its parse_error reaches the caller rather than a DataError.
  EXPECT_THROW(DesktopHistory::index(R"({"\x":1})"), nlohmann::json::parse_error);
  EXPECT_THROW(DesktopHistory::index("{\"\xC3\":1}"), nlohmann::json::parse_error);
  // Keys below the walked objects are never decoded.
  EXPECT_NO_THROW(DesktopHistory::index(R"({"a":{"\x":1}})"));
}

TEST(DesktopHistoryIndex, ValidatesMovedStrings) {
  const auto withInside = [](const std::string& inside) {
    // The probe starts after 2048 'x' bytes and 'y' pads the contents to 4096, so the string is
    // 4097 bytes and always moves.
    std::string s = "\"" + std::string(2048, 'x') + inside;
    s += std::string(4096 - std::min<std::size_t>(4096, s.size()), 'y') + "\"";
    return inOperations(s);
  };
  // Valid: every escape, escaped surrogates unpaired, and multi-byte text at block edges.
  for (const std::string& inside :
       {std::string(R"(\" \\ \/ \b \f \n \r \t \u00e9 \uD800 \uDFFF)"),
        std::string("\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEF\xBF\xBF"),
        std::string("\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xE4\xBD\xA0\xE5\xA5\xBD")}) {
    const std::string input = withInside(inside);
    const Index index = indexAll(input);
    // The payload is the whole string, from the byte after '[' for 4097 bytes.
    EXPECT_EQ(index.payload, input.substr(input.find('[') + 1, 4097));
  }
  for (const std::string& inside :
       {std::string("\x01"), std::string("\x1F"), std::string("\t"), std::string(R"(\x)"),
        std::string(R"(\u12)"), std::string(R"(\u12G4)"), std::string("\\\xC3\xA9"),
        std::string("\xC0\x80"), std::string("\xC1\xBF"), std::string("\xE0\x9F\xBF"),
        std::string("\xED\xA0\x80"), std::string("\xF0\x8F\xBF\xBF"),
        std::string("\xF4\x90\x80\x80"), std::string("\xF5\x80\x80\x80"), std::string("\xFF"),
        std::string("\x80"), std::string("\xE4\xBD"), std::string("\xC3 ")}) {
    SCOPED_TRACE(inside);
    expectDataError(withInside(inside));
    // The ranges-only index skips validation of moved strings, so the same inputs pass.
    EXPECT_NO_THROW(DesktopHistory::index(withInside(inside), true));  // ranges-only: unchecked
  }
  // A string that ends in the middle of an escape.
  expectDataError(inOperations("\"" + std::string(4100, 'z') + "\\u00\""));
}

TEST(DesktopHistoryIndex, TextMustBeUtf8) {
  // Short strings stay in the text, but the text as a whole must still be well-formed UTF-8.
  expectDataError("{\"a\":\"\xFF\"}");
  expectDataError("{\"a\":[\"\xED\xA0\x80\"]}");
  EXPECT_EQ(DesktopHistory::index("{\"a\":\"\xE4\xBD\xA0\"}").text, "{\"a\":\"\xE4\xBD\xA0\"}");
  // The ranges-only index never decodes the text.
  EXPECT_NO_THROW(DesktopHistory::index("{\"a\":\"\xFF\"}", true));
}

// Moved strings of many lengths between stretches of text shorter and longer than the pieces
// the text is copied in, with and without a byte order mark.
TEST(DesktopHistoryIndex, TextAndPayloadKeepEveryByteAcrossCopiedPieces) {
  std::string rows;
  std::string text;
  std::string payload;
  std::uint32_t seed = 7;
  const auto next = [&seed](std::uint32_t below) {
    // A fixed seed keeps every run the same; the low 8 bits are dropped before the modulo.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  for (int row = 0; row < 60; ++row) {
    std::string plain;
    // Usually 0 to 5 short strings of 2 to 401 bytes, but a quarter of rows get 200, making long
    // stretches of kept text.
    const std::uint32_t shorts = next(4) == 0 ? 200 : next(6);
    for (std::uint32_t i = 0; i < shorts; ++i)
      plain += longString(2 + next(400), static_cast<char>('a' + next(26))) + ",";
    // When next(3) is 0 the string is exactly 4096 bytes; otherwise up to about 84,000.
    const std::string moved = longString(4096 + next(3) * next(40000), 'z');
    rows += (row ? "," : "") + std::string("[") + plain + moved + "]";
    // The expected text is built alongside, with each reference pointing at the payload's length
    // before the string is appended.
    text += (row ? "," : "") + std::string("[") + plain + ref(payload.size(), moved.size()) + "]";
    payload += moved;
  }
  // The same references are expected with the BOM, so payload offsets do not shift with it.
  for (const std::string bom : {"", "\xEF\xBB\xBF"}) {
    const Index index = indexAll(bom + inOperations(rows));
    EXPECT_EQ(textWithM(index), inOperations(text)) << bom.size();
    EXPECT_EQ(index.payload, payload) << bom.size();
  }
}

// The in-place index answers the same, with its text in the manifest's own buffer and the moved
// strings handed over one by one; a sink that throws ends the index with its error.
TEST(DesktopHistoryIndex, InPlaceWritesTheTextOverTheManifest) {
  const std::string input =
      "\xEF\xBB\xBF" + inOperations(longString(5000, 'x') + "," + longString(20, 'y') + "," +
                               longString(4096, 'z') + "," + longString(70000, 'w'));
  const Index copied = DesktopHistory::index(input);
  std::string manifest = input;
  const char* buffer = manifest.data();
  std::vector<std::string> pieces;
  const Index inPlace = DesktopHistory::indexInPlace(
      std::move(manifest), [&](std::string_view piece) { pieces.emplace_back(piece); });
  // The text reuses the moved-in manifest's buffer rather than a new allocation.
  EXPECT_EQ(inPlace.text.data(), buffer);
  EXPECT_EQ(textWithM(inPlace), textWithM(copied));
  EXPECT_EQ(inPlace.ranges, copied.ranges);
  EXPECT_TRUE(inPlace.payload.empty());
  // The sink gets the moved strings in input order; the 20-byte string stays in the text.
  EXPECT_THAT(pieces, ::testing::ElementsAre(longString(5000, 'x'), longString(4096, 'z'),
                                           longString(70000, 'w')));
  const auto refuse = [](std::string_view) { throw std::runtime_error("disk full"); };
  // The sink's runtime_error reaches the caller as it is, not turned into a DesktopError.
  EXPECT_THROW(DesktopHistory::indexInPlace(input, refuse), std::runtime_error);
}

TEST(DesktopHistoryIndex, RangesOnlyMatchesTheFullIndex) {
  const std::string big = longString(9000, 'q');
  // Brackets inside strings ("]" and "\"]") and the nested arrays in outcomes must not end an
  // array early, and the top-level "x" array is not a history array.
  const std::string input = R"({"x":[1,{"y":"]"}],"data":{"callRecords":[)" + big +
                            R"(],"hostState":{"outcomes":  [[1,[2]],"\"]"], "jobs":[)" + big +
                            "]}}}";
  const Index full = indexAll(input);
  const Index ranges = indexAll(input, true);
  EXPECT_EQ(ranges.ranges, full.ranges);
  EXPECT_EQ(ranges.ranges.size(), 3u);
  EXPECT_TRUE(ranges.text.empty());
  EXPECT_TRUE(ranges.payload.empty());
  for (const auto& [name, range] : full.ranges) {
    // Each range starts at its '[' and ends at its ']' in the original input.
    EXPECT_EQ(input[range[0]], '[') << name;
    EXPECT_EQ(input[range[0] + range[1] - 1], ']') << name;
  }
}

TEST(DesktopHistoryKernels, AgreeAtEveryPositionOfABlock) {
  // Each probe is placed at every offset across two 32-byte blocks and the tail, where the
  // vector builds change how they look at the bytes.
  struct Probe {
    std::string bytes;
    bool validString;
    bool validUtf8;
  };
  const std::vector<Probe> probes = {
      {"plain", true, true},
      {"\xE4\xBD\xA0", true, true},
      {"\xF0\x9F\x98\x80", true, true},
      {"\\\"", true, true},
      {"\\\\", true, true},
      {"\\u0041", true, true},
      {"\\u004", false, true},
      {"\\q", false, true},
      {"\"", false, true},
      {"\x1F", false, true},
      {"\xE4\xBD", false, false},
      {"\xF0\x9F\x98", false, false},
      {"\xBD", false, false},
      {"\xED\xB0\x80", false, false},
      {"\xF8\x88\x80\x80\x80", false, false},
  };
  for (const Probe& probe : probes) {
    // Offsets 0 to 79 plus the trailing padding put each probe across the 32-byte block edges and
    // into the tail.
    for (std::size_t at = 0; at < 80; ++at) {
      for (std::size_t after : {0, 1, 3, 40}) {
        const std::string bytes = std::string(at, 'a') + probe.bytes + std::string(after, 'z');
        for (Isa isa : history_kernels::availableIsas()) {
          const auto& k = history_kernels::kernelsFor(isa);
          // An escape at the very end has nothing after it: a lone backslash can't be valid.
          EXPECT_EQ(k.validString(bytes.data(), bytes.size()), probe.validString)
              << history_kernels::isaName(isa) << " " << probe.bytes << " at " << at;
          EXPECT_EQ(k.validUtf8(bytes.data(), bytes.size()), probe.validUtf8)
              << history_kernels::isaName(isa) << " " << probe.bytes << " at " << at;
          const char* found = k.findStructural(bytes.data(), bytes.data() + bytes.size());
          // find_first_of gives npos when no structural byte exists, clamped to size, which
          // matches findStructural returning end.
          EXPECT_EQ(found - bytes.data(), static_cast<std::ptrdiff_t>(std::min(
                                              bytes.find_first_of("\"[]{}"), bytes.size())));
        }
      }
    }
  }
}

TEST(DesktopHistoryKernels, AgreeOnRandomEscapesAndText) {
  // Runs of backslashes across chunk edges, escapes cut short, quotes, controls and partial
  // UTF-8: every build must answer as the portable one.
  const std::vector<std::string> alphabet = {"\\",       "\\",   "\\", "\"", "u",    "n",
                                             "a",        "0",    "F",  "x",  "\x01", "\xC3\xA9",
                                             "\xE4\xBD", "\xBD", "/",  " "};
  std::uint64_t state = 12345;
  const auto next = [&] {
    // A 64-bit linear congruential step; the upper 31 bits are used.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const std::size_t pieces = next() % 150;
    // Half the rounds keep to escapes and plain text, so that many strings are valid.
    const std::size_t letters = round % 2 ? alphabet.size() : 10;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t pick = next() % letters;
      bytes += alphabet[pick == 9 && letters == 10 ? 14 : pick];
    }
    const auto& portable = history_kernels::kernelsFor(Isa::portable);
    const bool validString = portable.validString(bytes.data(), bytes.size());
    const bool validUtf8 = portable.validUtf8(bytes.data(), bytes.size());
    // As a string in the input: its end and verdict, with more input after it.
    const std::string input = bytes + (round % 3 ? "\"" : "") + "x\\\"y\"z";
    const char* end = input.data() + input.size();
    bool scannedValid = false;
    const char* close = portable.scanString(input.data(), end, scannedValid);
    // The portable scanString must agree with the plain byte search, and its verdict with
    // validString over the bytes before the closing mark.
    ASSERT_EQ(close, history_kernels::findStringEnd(input.data(), end));
    if (close) {
      ASSERT_EQ(scannedValid, portable.validString(input.data(), close - input.data()));
    }
    for (Isa isa : history_kernels::availableIsas()) {
      const auto& k = history_kernels::kernelsFor(isa);
      bool valid = false;
      ASSERT_EQ(k.scanString(input.data(), end, valid), close)
          << history_kernels::isaName(isa) << " " << ::testing::PrintToString(input);
      if (close) {
        ASSERT_EQ(valid, scannedValid)
            << history_kernels::isaName(isa) << " " << ::testing::PrintToString(input);
      }
      ASSERT_EQ(k.validString(bytes.data(), bytes.size()), validString)
          << history_kernels::isaName(isa) << " " << ::testing::PrintToString(bytes);
      ASSERT_EQ(k.validUtf8(bytes.data(), bytes.size()), validUtf8)
          << history_kernels::isaName(isa) << " " << ::testing::PrintToString(bytes);
    }
  }
}

TEST(DesktopHistoryKernels, ABackslashLastIsNoEscape) {
  for (Isa isa : history_kernels::availableIsas()) {
    const auto& k = history_kernels::kernelsFor(isa);
    // These offsets put the backslash on the last byte of 16-, 32- and 64-byte blocks, and on the
    // first byte after one.
    for (std::size_t at : {0, 15, 31, 63, 64}) {
      const std::string bytes = std::string(at, 'a') + "\\";
      EXPECT_FALSE(k.validString(bytes.data(), bytes.size())) << at;
    }
  }
}

// The eleven-byte array "[ 1, 2, 3 ]" at file offset 100.
TEST(DesktopHistoryKeptRows, RunsCoverWholeRowsAndTheCommasBetween) {
  const std::string a = "[ 1, 2, 3 ]";
  // Offsets of "[ 1, 2, 3 ]" run 0 to 10; dropping row 1 keeps " 1" (101, 2 bytes) and " 3 " (107,
  // 3 bytes), dropping nothing keeps bytes 1 to 9, and dropping row 0 starts at 104 after its
  // comma.
  EXPECT_EQ(DesktopHistory::keptRows(a, 100, 3, {1}), (Runs{{101, 2}, {107, 3}}));
  EXPECT_EQ(DesktopHistory::keptRows(a, 100, 3, {}), (Runs{{101, 9}}));
  EXPECT_EQ(DesktopHistory::keptRows(a, 100, 3, {0, 1, 2}), (Runs{}));
  EXPECT_EQ(DesktopHistory::keptRows(a, 100, 3, {0}), (Runs{{104, 6}}));
  // Commas and brackets inside strings and the nested array do not split rows: two rows fill the
  // 20 bytes between the outer brackets.
  EXPECT_EQ(DesktopHistory::keptRows(R"([{"a":[1,"],"]},"x,]"])", 0, 2, {}), (Runs{{1, 20}}));
}

TEST(DesktopHistoryKeptRows, RefusesWhatIsNotOneArrayOfCountRows) {
  const struct {
    const char* array;
    std::int64_t count;
  } cases[] = {{"", 0},     {"[]", 0},     {"[]", 1},    {"[ 1, 2, 3 ]", 2}, {"[ 1, 2, 3 ]", 4},
               {"[,1]", 1}, {"[1,,2]", 3}, {"[1,]", 1},  {"[1,]", 2},        {"[1]2]", 1},
               {"[1] ", 1}, {"{1}", 1},    {"[\"a]", 1}, {"[[1]", 1},        {"[1}]", 1},
               {"1]", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array);
    try {
      DesktopHistory::keptRows(c.array, 0, c.count, {});
      ADD_FAILURE() << "accepted";
    } catch (const DesktopError& e) {
      EXPECT_TRUE(isDataError(e));
    }
  }
}

}  // namespace
}  // namespace velmira
