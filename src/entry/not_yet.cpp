// Modes whose subsystems are still being built end honestly instead of pretending.
#include "entry/fatal.h"
#include "entry/modes.h"

namespace halvane {

void runMode(const EntryContext&, const runtimeConfig&) {
  fatalf("连接器运行失败：%v", "此版本尚不支持连接");
}

}  // namespace halvane
