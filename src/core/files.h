#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace halvane {

// The whole content of a file; a missing file gives an error for which isNotFound() holds.
Result<std::string> readFile(const std::string& path);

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
