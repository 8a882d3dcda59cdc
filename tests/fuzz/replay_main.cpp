// Without libFuzzer (the ordinary g++ build), each fuzz target runs as a test: every seed
// in its corpus folder, then a bounded number of deterministic mutations of the seeds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Runs one fuzz target over whole seeds first and mutated copies after; a target reports a broken
// property by aborting, so main reaches its end only when every input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Without seeds the empty input stands in, which also keeps the modulo by seeds.size() below
  // from dividing by zero.
  if (seeds.empty()) seeds.emplace_back();
  // The fixed seed makes a build repeat the same mutations, as long as the folders list their
  // files in the same order.
  std::mt19937 rng(12345);
  size_t runs = 0;
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    ++runs;
  }
  for (int round = 0; round < 20000; ++round) {
    std::string input = seeds[rng() % seeds.size()];
    for (int edits = 1 + rng() % 4; edits > 0; --edits) {
      size_t at = input.empty() ? 0 : rng() % input.size();
      switch (rng() % 4) {
        case 0:
          if (!input.empty()) input[at] = static_cast<char>(rng());
          break;
        case 1:
          input.insert(at, 1, static_cast<char>(rng()));
          break;
        case 2:
          // erase stops at the end: with 3 bytes, at 2 and a count of 8, one byte goes.
          if (!input.empty()) input.erase(at, 1 + rng() % 8);
          break;
        case 3:
          // substr may start at the very end and then copies nothing, so an empty input stays
          // valid here.
          input.insert(at, input.substr(rng() % (input.size() + 1), 1 + rng() % 16));
          break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("%zu inputs, no crash\n", runs);
  return 0;
}
