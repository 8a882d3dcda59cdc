// What pairing tells the service about this computer: the account, a stable machine
// identifier, and the name the device is listed under.
#include <openssl/sha.h>

#include <cstdlib>

#include "core/encoding.h"
#include "core/text.h"
#include "platform/os.h"
#include "service/pairing.h"

namespace halvane {
namespace {

constexpr const char* kUnknownUsername = "pellum-user";
constexpr const char* kFallbackDeviceName = "我的电脑";
constexpr const char* kMachineIDEnv = "HALVANE_MACHINE_ID";
// Marks a digest taken over an explicit identifier, so it can never equal one taken over
// host, user and system.
constexpr std::string_view kExplicitMarker = "explicit";
constexpr size_t kMachineIDBytes = 16;

}  // namespace

std::string stripAccountDomain(std::string_view name) {
  auto cut = name.find_last_of("\\/");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

std::string currentUsername() {
  auto name = currentUserName();
  if (!name || name->empty()) return kUnknownUsername;
  return stripAccountDomain(*name);
}

std::string machineIDFrom(std::string_view explicitID, std::string_view host, std::string_view username,
                          std::string_view os) {
  std::string input;
  std::string_view id = trimSpace(explicitID);
  if (!id.empty()) {
    input.append(kExplicitMarker).push_back('\0');
    input.append(id);
  } else {
    input.append(toLowerASCII(trimSpace(host))).push_back('\0');
    input.append(toLowerASCII(username)).push_back('\0');
    input.append(os);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return encodeHex(std::string_view(reinterpret_cast<const char*>(digest), kMachineIDBytes));
}

std::string currentMachineID() {
  auto host = hostName();
  return machineIDFrom(environmentValue(kMachineIDEnv), host ? *host : "", currentUsername(), kBuildOS);
}

std::string pairingDeviceName(std::string_view given, std::string_view host) {
  std::string_view name = trimSpace(given);
  if (name.empty()) name = host;
  if (isBlank(name)) return kFallbackDeviceName;
  return std::string(name);
}

}  // namespace halvane
