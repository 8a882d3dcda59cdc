/*
 * Reads, replaces and creates files and folders, checking their kind, owner and mode where that
 * matters. Reading and opening look at the path first and at the open descriptor afterwards,
 * because the path can change in between. replaceFile() fills a temporary file in the same folder
 * and renames it over the target. Folder checks resolve links, then walk up to the root. Refusals
 * over owner, mode or a link carry one error code, which isUntrusted() tests for.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "core/paths.h"
#include "platform/fd.h"

namespace halvane {

namespace {

// The rest of an open regular file of at most maxBytes (st is its fstat).
Result<std::string> readBounded(int fd, const std::string& path, const struct stat& st,
                                std::size_t maxBytes) {
  auto tooLarge = [&] { return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes"); };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system("read " + path, errno);
    if (n == 0) break;
    // The size can grow after fstat(), and files of /proc report none at all.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string octalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // Checked before the open as well: opening some devices has effects of its own (a tape
  // rewinds, a terminal may become the controlling one), and a FIFO would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::system("open " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  // O_NONBLOCK: should a FIFO take the file's place between the two checks, the open still
  // returns at once, and fstat() below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Error::system("open " + path, errno);
  if (::fstat(fd.get(), &st) != 0) return Error::system("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  return readBounded(fd.get(), path, st, maxBytes);
}

Error untrustedError(std::string text) {
  return Error(std::move(text), std::make_error_code(std::errc::operation_not_permitted));
}

bool isExistingDirectory(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isUntrusted(const Error& e) {
  return e.is(std::errc::operation_not_permitted);
}

namespace {

// One folder on the way to dir: owned by this user or root, and not open to others' writes
// unless the sticky bit keeps them to their own entries.
Status checkAncestor(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::system("stat " + path, errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return untrustedError(path + " is owned by uid " + std::to_string(st.st_uid));
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
    return untrustedError(path + " is writable by group or others (mode " + octalMode(st.st_mode) + ")");
  return {};
}

// Every folder above real (an absolute path without links), up to the root.
Status checkAncestorsOf(std::string real) {
  // For "/home/u/x" this checks "/home/u", "/home" and "/", not the path itself; a slash at index
  // 0 keeps one character, so the root is reached.
  while (real.size() > 1) {
    const auto slash = real.rfind('/');
    real.resize(slash == 0 ? 1 : slash);
    if (auto st = checkAncestor(real); !st) return st;
  }
  return {};
}

// An empty result means failure, and *err is set only then, so it may be read only after seeing an
// empty string.
std::string realPathOf(const std::string& path, int* err) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
  if (!real) {
    *err = errno;
    return {};
  }
  return real.get();
}

}  // namespace

// Passes only for an existing folder of this user that group and others cannot write. A missing
// folder is an error as well, but ENOENT comes back only once the folders above were accepted; a
// trust problem there is reported instead.
Status checkPrivateDir(const std::string& dir) {
  const std::string clean = cleanPath(dir);
  int err = 0;
  std::string real = realPathOf(clean, &err);
  if (real.empty()) {
    if (err != ENOENT) return Error::system("resolve " + clean, err);
    // Not there yet: whoever may write the nearest folder that exists could make it first.
    std::string existing = clean;
    // Climbs one name at a time: with only "/home/u" present, "/home/u/a/b" tries "/home/u/a",
    // then "/home/u". An error other than ENOENT ends the climb.
    do {
      const auto slash = existing.rfind('/');
      existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
      real = realPathOf(existing, &err);
    } while (real.empty() && err == ENOENT && existing != "." && existing != "/");
    if (real.empty()) return Error::system("resolve " + existing, err);
    // The nearest folder may belong to root or be sticky: it is held to the rules for folders
    // above, not to those for dir.
    if (auto st = checkAncestor(real); !st) return st;
    if (auto st = checkAncestorsOf(real); !st) return st;
    return Error::system("open " + clean, ENOENT);
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Error::system("stat " + clean, errno);
  if (!S_ISDIR(st.st_mode)) return Error::system("open " + clean, ENOTDIR);
  // Stricter than for the folders above: root's ownership is not enough for another user, and the
  // sticky bit excuses nothing.
  if (st.st_uid != ::geteuid())
    return untrustedError(clean + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return untrustedError(clean + " is writable by group or others (mode " + octalMode(st.st_mode) + ")");
  return checkAncestorsOf(real);
}

Status makePrivateDir(const std::string& dir, mode_t mode) {
  if (auto st = makeDirs(dir, mode); !st) return st;
  // Folders that already existed keep their owner and mode, so what is there now has to be
  // checked.
  return checkPrivateDir(dir);
}

// Hands the caller a descriptor of a regular file that this user owns. A missing file is an error
// unless flags hold O_CREAT; createMode then applies, less the umask.
Result<UniqueFd> openOwnFile(const std::string& path, int flags, mode_t createMode, OthersMay others,
                             Links links) {
  // Looked at before the open: a refused link is never followed, and a device or FIFO is
  // never opened (see readFile).
  const bool follow = links == Links::kFollow;
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
    if (S_ISLNK(st.st_mode)) return untrustedError(path + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return Error::system("open " + path, errno);
  }
  // O_NONBLOCK keeps a FIFO put there after the look from hanging the open; it is taken off at the
  // end unless the caller asked for it.
  const int how = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), how, createMode));
  if (!fd) {
    // A link put there after the look.
    if (errno == ELOOP && !follow) return untrustedError(path + " is a symbolic link");
    return Error::system("open " + path, errno);
  }
  // Asked of the descriptor, so owner and mode belong to the file really opened, not to whatever
  // the path names now.
  if (::fstat(fd.get(), &st) != 0) return Error::system("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return untrustedError(path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user");
  // Mode 0640 fails under kNothing, as 0640 & 077 is 040, but passes otherwise, as 0640 & 022 is
  // 0.
  const mode_t denied = others == OthersMay::kNothing ? mode_t{077} : mode_t{S_IWGRP | S_IWOTH};
  if ((st.st_mode & denied) != 0) {
    return untrustedError(path +
                          (others == OthersMay::kNothing ? " is open to group or others (mode "
                                                         : " is writable by group or others (mode ") +
                          octalMode(st.st_mode) + ")");
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
      return Error::system("fcntl " + path, errno);
  }
  return fd;
}

Result<std::string> readOwnFile(const std::string& path, OthersMay others, Links links,
                                std::size_t maxBytes) {
  auto fd = openOwnFile(path, O_RDONLY, 0, others, links);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::system("stat " + path, errno);
  return readBounded(fd->get(), path, st, maxBytes);
}

namespace {

constexpr std::string_view kTempMark = ".tmp";
constexpr std::size_t kTempHexDigits = 16;

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// Must match what createTempBeside() makes: for "key" that is 3 + 4 + 16 = 23 characters, such as
// "key.tmp0123456789abcdef". An upper-case digit or a shorter suffix does not match.
bool isTempNameOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + kTempMark.size() + kTempHexDigits) return false;
  if (!entry.starts_with(name) || entry.substr(name.size(), kTempMark.size()) != kTempMark) return false;
  std::string_view digits = entry.substr(name.size() + kTempMark.size());
  return std::all_of(digits.begin(), digits.end(), isLowerHex);
}

// On success the file is open and empty with exactly this mode, and the caller has to rename or
// unlink it.
Result<TempFile> createTempBeside(const std::string& path, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  TempFile tmp;
  for (int attempt = 0; attempt < 100 && !tmp.fd; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%.*s%016llx", static_cast<int>(kTempMark.size()), kTempMark.data(),
                  static_cast<unsigned long long>(rng()));
    tmp.path = path + suffix;
    // O_EXCL refuses any entry already there, links included; a taken name leads to another try,
    // up to 100 in all.
    tmp.fd.reset(::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!tmp.fd && errno != EEXIST) return Error::system("open " + tmp.path, errno);
  }
  if (!tmp.fd) return Error::system("open " + tmp.path, EEXIST);
  // O_CREAT applies the umask; the device's secrets must be 0600 whatever the umask.
  if (::fchmod(tmp.fd.get(), mode) != 0) {
    // Taken before unlink(), which may overwrite errno.
    Error e = Error::system("chmod " + tmp.path, errno);
    ::unlink(tmp.path.c_str());
    return e;
  }
  return tmp;
}

// Clears what interrupted writes of path left behind. It cannot tell a leftover from a file
// another writer is still filling, so no write of path may be under way.
Status removeStaleTemps(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return {};
    return Error::system("open " + dir, errno);
  }
  Status first;
  while (const dirent* e = ::readdir(d.get())) {
    if (!isTempNameOf(e->d_name, name)) continue;
    const std::string stale = dir + "/" + e->d_name;
    // Goes on past a failure and returns the first one; an entry that vanished meanwhile is as
    // good as removed.
    if (::unlink(stale.c_str()) != 0 && errno != ENOENT && first.ok()) {
      first = Error::system("remove " + stale, errno);
    }
  }
  return first;
}

Result<std::string> writeTempBeside(const std::string& path, std::string_view data, mode_t mode) {
  auto created = createTempBeside(path, mode);
  if (!created) return created.error();
  UniqueFd fd = std::move(created->fd);
  const std::string tmp = std::move(created->path);
  // Each failure from here on removes the temporary file, so a returned path names a complete one.
  auto fail = [&](const char* what) {
    Error e = Error::system(std::string(what) + " " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  };
  while (!data.empty()) {
    auto n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an empty
  // or partial file.
  if (::fsync(fd.get()) != 0) return fail("sync");
  // Closed by hand to see its error; release() keeps the destructor from closing the same number
  // again.
  if (::close(fd.release()) != 0) return fail("close");
  return tmp;
}

// When any step fails, the old file stays as it was. The folder is not synced here; syncDir() does
// that for a caller who needs the new name to survive a crash.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = writeTempBeside(path, data, mode);
  if (!tmp) return tmp.error();
  if (auto st = renameFile(*tmp, path); !st) {
    ::unlink(tmp->c_str());
    return st;
  }
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::system("rename " + from + " " + to, errno);
  return {};
}

// Best effort: a failed open or sync goes unreported.
void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

Status makeDirs(const std::string& dir, mode_t mode) {
  std::string clean = cleanPath(dir);
  // "/a/b" makes "/a", then "/a/b"; starting at 1 skips the leading slash, which would give an
  // empty prefix.
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '/') continue;
    std::string prefix = clean.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Error::system("mkdir " + prefix, errno);
  }
  struct stat st {};
  // EEXIST above may have meant a plain file, so the last name is checked to be a folder.
  if (::stat(clean.c_str(), &st) != 0) return Error::system("stat " + clean, errno);
  if (!S_ISDIR(st.st_mode)) return Error::system("mkdir " + clean, ENOTDIR);
  return {};
}

}  // namespace halvane
