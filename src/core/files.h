#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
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

// rename() with the error in our form.
Status renameFile(const std::string& from, const std::string& to);

// Makes the renames done in dir durable, so that after a crash the directory shows them.
void syncDir(const std::string& dir);

// Creates dir and its missing parents with the given mode.
Status makeDirs(const std::string& dir, mode_t mode);

}  // namespace halvane
