#pragma once

#include <string>

namespace halvane {

// True when both paths name one existing file (the same device and inode), whatever the
// spelling: a case-insensitive volume, a symbolic or hard link, "." and ".." in between.
// The file system decides, not a comparison of the texts: on a case-sensitive volume two
// spellings that differ only in letter case are two files.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace halvane
