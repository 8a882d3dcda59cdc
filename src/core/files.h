#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/limits.h"
#include "platform/fd.h"

namespace halvane {

// The whole content of a regular file of at most maxBytes; a missing file gives an error for
// which isNotFound() holds. Anything else at path (a FIFO, a device, a directory, a socket)
// or a larger file is an error, found without blocking and without reading it.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kMaxSavedFileBytes);

// A fresh file beside path, created exclusively with the given mode (whatever the umask),
// named path + ".tmp" + 16 lowercase hex digits: a name that only our own temporary files
// have, so that stale ones can be found again and removed without touching a user's file.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> createTempBeside(const std::string& path, mode_t mode);

// Whether path names an existing directory (symbolic links followed): a workspace folder must
// be one before the service is asked to add it, whoever asks (the window or --add-workspace).
bool isExistingDirectory(std::string_view path);

// Whether entry (a name inside a directory) is one of our temporary names for the file name.
bool isTempNameOf(std::string_view entry, std::string_view name);

// Removes the temporary files that writes of path left behind when they were killed before
// their rename (they may hold secrets). Returns the first failure other than a missing
// file; every candidate is still tried.
Status removeStaleTemps(const std::string& path);

// Writes data to a fresh temporary file beside path with the given mode and flushes it to
// the disk, without touching path itself. Returns the temporary name; the caller renames it
// into place (or removes it) so that readers only ever see a whole file.
Result<std::string> writeTempBeside(const std::string& path, std::string_view data, mode_t mode);

// Writes data to a fresh file beside path and renames it into place: a reader (the service
// manager, a --status) sees the old file or the whole new one, and whatever stood at the name (a
// link, a file of another account) is replaced, never written through.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode);

// rename() with the error in our form.
Status renameFile(const std::string& from, const std::string& to);

// Makes the renames done in dir durable, so that after a crash the directory shows them.
void syncDir(const std::string& dir);

// Creates dir and its missing parents with the given mode.
Status makeDirs(const std::string& dir, mode_t mode);

// Another account could have put or changed what a path names: a folder or file not owned by
// this user, one that group or others may write, a symbolic link where a file of ours belongs.
// Such an error carries EPERM, for which isUntrusted() holds.
Error untrustedError(std::string text);
bool isUntrusted(const Error& e);

// A folder that only this user can change, as an SSH server demands of a user's key folder:
// dir must be a directory owned by this user that group and others cannot write, and every
// folder above it (symbolic links resolved) owned by this user or root and not writable by
// group or others, unless its sticky bit keeps others from renaming what they do not own
// (/tmp). A missing dir gives an error for which isNotFound() holds, once the folders that do
// exist above it have passed.
Status checkPrivateDir(const std::string& dir);

// Creates dir and its missing parents with the given mode, then checkPrivateDir: a folder
// that another account made first in a shared parent is refused.
Status makePrivateDir(const std::string& dir, mode_t mode);

// What group and others may do with a file of ours: nothing (keys, the device record), or
// read it (the pid, log and lock files). Writing is never allowed to them.
enum class OthersMay { kNothing, kRead };

// Whether a symbolic link at the name is refused (a file we create or write, where a link
// would make us write or lock the file it points to) or followed to a file that must then
// pass the same checks itself (the device's files, which a user may keep elsewhere).
enum class Links { kRefuse, kFollow };

// Opens a file of ours: close-on-exec, without blocking on a FIFO or taking a terminal, and,
// with Links::kRefuse, never through a symbolic link (a missing file is created, a link is
// refused). The file opened must be a regular file owned by this user whose mode gives group
// and others no more than allowed. Anything else is an error (isUntrusted() for a refused
// link, another owner or too open a mode).
Result<UniqueFd> openOwnFile(const std::string& path, int flags, mode_t createMode, OthersMay others,
                             Links links = Links::kRefuse);

// readFile through openOwnFile: the content of a file of ours, bounded; a missing file gives
// an error for which isNotFound() holds.
Result<std::string> readOwnFile(const std::string& path, OthersMay others, Links links = Links::kRefuse,
                                std::size_t maxBytes = kMaxSavedFileBytes);

}  // namespace halvane
