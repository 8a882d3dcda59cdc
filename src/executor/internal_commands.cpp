#include "executor/internal_commands.h"

#include <sys/stat.h>

#include "core/text.h"
#include "executor/limits.h"

namespace halvane {
namespace {

constexpr std::string_view kPingCommand = "halvane-internal-ping";
constexpr std::string_view kPingOutput = "HV_SSH_READY\n";
// The prefix ends with one blank: "halvane-internal-dirX" is a shell command.
constexpr std::string_view kDirCommandPrefix = "halvane-internal-dir ";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::uint32_t dirCheckStatus(std::string_view encoded) {
  auto path = decodeRawUrlBase64(trimSpace(encoded));
  // A NUL byte would cut the C path short and test a different, shorter path.
  if (!path || path->empty() || path->find('\0') != std::string::npos) return kExitStatusDirCheckFailed;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kExitStatusDirCheckFailed;
  return 0;
}

}  // namespace

std::optional<std::string> decodeRawUrlBase64(std::string_view text) {
  // One leftover character carries only 6 bits, less than a byte: no encoder makes it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<InternalReply> internalCommand(std::string_view command) {
  if (command == kPingCommand) return InternalReply{std::string(kPingOutput), 0};
  if (command.starts_with(kDirCommandPrefix)) {
    return InternalReply{{}, dirCheckStatus(command.substr(kDirCommandPrefix.size()))};
  }
  return std::nullopt;
}

}  // namespace halvane
