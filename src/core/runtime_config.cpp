#include "core/runtime_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "platform/os.h"

namespace halvane {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kSecretFileMode = 0600;

// Writers of the set within this process run one at a time, so the file always holds one
// whole record and the later of two writes wins.
std::mutex saveMutex;

Status restrictDir(const std::string& dir) {
  if (::chmod(dir.c_str(), kDirMode) != 0) return Error::system("chmod " + dir, errno);
  return {};
}

// Removes the temporary files of a save that did not complete.
struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const auto& p : paths) ::unlink(p.c_str());
  }
};

}  // namespace

Result<std::string> connectorConfigDir() {
  auto base = userConfigDir();
  if (!base) return base.error();
  return joinPath(*base, kConfigDirName);
}

Status checkCanSaveDevice(const std::string& dir) {
  struct stat before {};
  const bool existed = ::stat(dir.c_str(), &before) == 0;
  if (auto st = makePrivateDir(dir, kDirMode); !st) return st;
  // A folder can pass every check and still refuse a new file (a read-only mount, a full
  // disk, an access rule): only creating one tells.
  auto probe = createTempBeside(joinPath(dir, kStateFile), kSecretFileMode);
  if (probe) ::unlink(probe->path.c_str());
  // A pairing that fails after this check leaves no empty folder behind; the save makes it
  // again.
  if (!existed) ::rmdir(dir.c_str());
  if (!probe) return probe.error();
  return {};
}

bool deviceFilesPresent(const std::string& dir) {
  for (const char* name : {kStateFile, kTunnelKeyFile, kHostKeyFile}) {
    struct stat st {};
    if (::lstat(joinPath(dir, name).c_str(), &st) == 0) return true;
  }
  return false;
}

Status saveRuntimeConfig(const std::string& dir, const std::string& tunnelKeyText,
                         const std::string& hostKeyText, const savedState& state) {
  std::lock_guard lock(saveMutex);
  // Keys written into a folder that another account can change would be theirs to take.
  if (auto st = makePrivateDir(dir, kDirMode); !st) return st;

  const std::string statePath = joinPath(dir, kStateFile);
  const std::string tunnelPath = joinPath(dir, kTunnelKeyFile);
  const std::string hostPath = joinPath(dir, kHostKeyFile);

  // A save killed before its renames left its temporary files, the keys and the management
  // token in them; this save is the first chance to take them away. Best effort: a leftover
  // that cannot be removed must not cost the device its new set (the clear reports it).
  for (const auto* path : {&statePath, &tunnelPath, &hostPath}) (void)removeStaleTemps(*path);

  // Every new file is complete on the disk before any old one is touched.
  TempFiles temps;
  struct Item {
    const std::string& path;
    const std::string& text;
  };
  std::string stateText = encodeState(state);
  for (Item item :
       {Item{statePath, stateText}, Item{tunnelPath, tunnelKeyText}, Item{hostPath, hostKeyText}}) {
    auto tmp = writeTempBeside(item.path, item.text, kSecretFileMode);
    if (!tmp) return tmp.error();
    temps.paths.push_back(*tmp);
  }

  // state.json marks a set: without it the directory loads as not paired. Removing it
  // first, then moving the keys in and state.json last, means a crash leaves the old set,
  // no set, or the new set; never old state with new keys.
  if (::unlink(statePath.c_str()) != 0 && errno != ENOENT) return Error::system("remove " + statePath, errno);
  syncDir(dir);
  if (auto st = renameFile(temps.paths[1], tunnelPath); !st) return st;
  if (auto st = renameFile(temps.paths[2], hostPath); !st) return st;
  if (auto st = renameFile(temps.paths[0], statePath); !st) return st;
  temps.paths.clear();
  // A new device: whatever the service said of the old one no longer holds.
  const std::string removedPath = joinPath(dir, kDeviceRemovedFile);
  if (::unlink(removedPath.c_str()) != 0 && errno != ENOENT)
    return Error::system("remove " + removedPath, errno);
  syncDir(dir);
  return restrictDir(dir);
}

Status markDeviceRemoved(const std::string& dir) {
  auto fd = openOwnFile(joinPath(dir, kDeviceRemovedFile), O_WRONLY | O_CREAT, kSecretFileMode,
                        OthersMay::kNothing);
  if (!fd) return fd.error();
  syncDir(dir);
  return {};
}

bool deviceMarkedRemoved(const std::string& dir) {
  struct stat st {};
  return ::lstat(joinPath(dir, kDeviceRemovedFile).c_str(), &st) == 0;
}

Status saveStateOnly(const std::string& dir, const savedState& state) {
  std::lock_guard lock(saveMutex);
  if (auto st = checkPrivateDir(dir); !st) return st;
  const std::string statePath = joinPath(dir, kStateFile);
  (void)removeStaleTemps(statePath);  // as in saveRuntimeConfig
  auto tmp = writeTempBeside(statePath, encodeState(state), kSecretFileMode);
  if (!tmp) return tmp.error();
  TempFiles temps{{*tmp}};
  if (auto st = renameFile(*tmp, statePath); !st) return st;
  temps.paths.clear();
  syncDir(dir);
  return restrictDir(dir);
}

Status checkSavedDevice(const std::string& dir) {
  if (auto st = checkPrivateDir(dir); !st) return isUntrusted(st.error()) ? st : Status();
  for (const char* name : {kStateFile, kTunnelKeyFile, kHostKeyFile}) {
    auto opened = openOwnFile(joinPath(dir, name), O_RDONLY, 0, OthersMay::kNothing, Links::kFollow);
    if (!opened && isUntrusted(opened.error())) return opened.error();
  }
  return {};
}

Result<runtimeConfig> loadRuntimeConfig(const std::string& dir) {
  // A record that another account could have written names its access key: the executor
  // would let that account in as this user.
  if (auto st = checkPrivateDir(dir); !st) return st.error();
  auto stateText = readOwnFile(joinPath(dir, kStateFile), OthersMay::kNothing, Links::kFollow);
  if (!stateText) return stateText.error();
  auto state = decodeState(*stateText);
  if (!state) return state.error();
  // Records written before version 3 had no temporary pairings: all were persistent.
  if (state->Version < kStateVersion) state->Persistent = true;

  auto tunnelText = readOwnFile(joinPath(dir, kTunnelKeyFile), OthersMay::kNothing, Links::kFollow);
  if (!tunnelText) return tunnelText.error();
  auto hostText = readOwnFile(joinPath(dir, kHostKeyFile), OthersMay::kNothing, Links::kFollow);
  if (!hostText) return hostText.error();
  auto tunnelKey = parsePrivateKey(*tunnelText);
  if (!tunnelKey) return tunnelKey.error();
  auto hostKey = parsePrivateKey(*hostText);
  if (!hostKey) return hostKey.error();
  auto accessKey = parseAuthorizedKey(state->AccessPublicKey);
  if (!accessKey) return accessKey.error();

  runtimeConfig cfg;
  cfg.State = *state;
  cfg.TunnelSigner = *tunnelKey;
  cfg.HostSigner = *hostKey;
  cfg.AccessKey = *accessKey;
  cfg.Persistent = cfg.State.Persistent;
  cfg.Saved = true;
  return cfg;
}

}  // namespace halvane
