#include "executor/internal_commands.h"

#include <sys/stat.h>

#include "core/encoding.h"
#include "core/text.h"
#include "executor/limits.h"

namespace halvane {
namespace {

constexpr std::string_view kPingCommand = "halvane-internal-ping";
constexpr std::string_view kPingOutput = "HV_SSH_READY\n";
// The prefix ends with one blank: "halvane-internal-dirX" is a shell command.
constexpr std::string_view kDirCommandPrefix = "halvane-internal-dir ";

std::uint32_t dirCheckStatus(std::string_view encoded) {
  // Bits after the last byte are not checked: lenient encoders leave them set, and a path
  // has no second meaning to hide in them.
  auto path = decodeBase64URL(trimSpace(encoded), StrayBits::ignore);
  // A NUL byte would cut the C path short and test a different, shorter path.
  if (!path || path->empty() || path->find('\0') != std::string::npos) return kExitStatusDirCheckFailed;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kExitStatusDirCheckFailed;
  return 0;
}

}  // namespace

std::optional<InternalReply> internalCommand(std::string_view command) {
  if (command == kPingCommand) return InternalReply{std::string(kPingOutput), 0};
  if (command.starts_with(kDirCommandPrefix)) {
    return InternalReply{{}, dirCheckStatus(command.substr(kDirCommandPrefix.size()))};
  }
  return std::nullopt;
}

}  // namespace halvane
