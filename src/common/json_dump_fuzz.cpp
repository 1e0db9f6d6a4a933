// Property: the fast writer gives the same bytes as nlohmann's
// dump(-1, ' ', false, error_handler_t::replace) for every value.
//
// The input is read as a recipe for one value, a byte choosing each node:
//   0 null, 1 boolean, 2 signed and 3 unsigned integer, 4 double (the next 8 bytes, so NaN,
//   infinities and subnormals come up), 5 string: a length byte, that many raw bytes, then a
//   byte giving how many times they repeat (long runs), 6 array and 7 object: a count byte,
//   then the elements (an object's keys are strings as in 5, without the repeat byte).
// A missing byte reads as 0, so every input is a recipe.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/json_dump.h"
#include "testing/fuzz_require.h"

namespace {

using nlohmann::json;

class Recipe {
 public:
  Recipe(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  json value(int depth) {
    switch (byte() % 8) {
      case 0:
        return nullptr;
      case 1:
        return (byte() & 1) != 0;
      case 2:
        return static_cast<std::int64_t>(word());
      case 3:
        return word();
      case 4: {
        const std::uint64_t bits = word();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 5: {
        const std::string piece = bytes();
        const std::size_t times = 1 + byte() % 64;
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
      }
      case 6: {
        json array = json::array();
        const std::size_t count = byte() % 8;
        for (std::size_t i = 0; i < count && depth < 16; ++i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        const std::size_t count = byte() % 8;
        for (std::size_t i = 0; i < count && depth < 16; ++i) {
          std::string key = bytes();
          object[std::move(key)] = value(depth + 1);
        }
        return object;
      }
    }
  }

 private:
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  std::uint64_t word() {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
    return w;
  }

  std::string bytes() {
    const std::size_t length = std::min<std::size_t>(byte(), size_ - at_);
    std::string text(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return text;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json value = Recipe(data, size).value(0);
  velmira::fuzzing::require(
      velmira::jsonDump(value) == value.dump(-1, ' ', false, json::error_handler_t::replace),
      "jsonDump differs from nlohmann's dump");
  return 0;
}
