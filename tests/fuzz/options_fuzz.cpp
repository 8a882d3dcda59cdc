// The command line, split on NUL bytes into arguments: parsing must never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "entry/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  (void)halvane::parseOptions(args);
  return 0;
}
