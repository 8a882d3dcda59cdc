/*
 * Sends text straight to a descriptor, carrying on after interrupted or partial writes.
 */
#include "core/console.h"

#include <unistd.h>

#include <cerrno>

namespace halvane {
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too, or it could spin without progress.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void printOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void printErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

}  // namespace halvane
