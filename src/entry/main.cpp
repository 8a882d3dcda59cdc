#include <string>
#include <vector>

#include "entry/dispatch.h"
#include "entry/fatal.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  halvane::exitProcess(halvane::runMain(argc > 0 ? argv[0] : "halvane-connector", args));
}
