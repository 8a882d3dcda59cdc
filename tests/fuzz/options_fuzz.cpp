// The command line, split on NUL bytes into arguments: parsing must never crash, and hiding
// the codes in the argument area keeps every argument's length and the parse's outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/option_table.h"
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
  auto parsed = halvane::parseOptions(args);

  // The same arguments laid out as the kernel lays out argv, behind a program name.
  std::string area("halvane-connector", sizeof "halvane-connector");
  for (const auto& a : args) area.append(a.c_str(), a.size() + 1);
  std::vector<char*> argv;
  for (size_t at = 0; at < area.size(); at += std::strlen(area.data() + at) + 1)
    argv.push_back(area.data() + at);
  halvane::hideSecretOptionValues(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> hidden(argv.begin() + 1, argv.end());
  if (hidden.size() != args.size()) std::abort();
  for (size_t i = 0; i < args.size(); ++i)
    if (hidden[i].size() != args[i].size()) std::abort();
  auto again = halvane::parseOptions(hidden);
  if (again.outcome != parsed.outcome || again.options.background != parsed.options.background ||
      again.options.configDir != parsed.options.configDir)
    std::abort();
  return 0;
}
