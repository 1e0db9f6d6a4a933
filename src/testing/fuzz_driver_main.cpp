// Stands in for libFuzzer in ordinary builds: replays every file of the seed corpus folder
// given as the first argument, then a deterministic stream of mutated seeds and random bytes,
// so each fuzz target runs (under the sanitizers in CI) without clang.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  seeds.emplace_back();
  for (const auto& s : seeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());

  std::mt19937_64 random(20261215);
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 20000;
  for (int i = 0; i < rounds; ++i) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      const auto pos = input.empty() ? 0 : random() % (input.size() + 1);
      switch (random() % 4) {
        case 0: input.insert(input.begin() + pos, static_cast<char>(random())); break;
        case 1: if (pos < input.size()) input.erase(pos, 1); break;
        case 2: if (pos < input.size()) input[pos] = static_cast<char>(random()); break;
        default: input.insert(pos, seeds[random() % seeds.size()].substr(0, random() % 64)); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("fuzz driver: %zu seeds, %d generated inputs\n", seeds.size(), rounds);
  return 0;
}
