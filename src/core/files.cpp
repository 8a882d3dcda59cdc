#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>

#include "core/paths.h"
#include "platform/fd.h"

namespace halvane {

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
  auto tooLarge = [&] { return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes"); };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system("read " + path, errno);
    if (n == 0) break;
    // The size can grow after fstat(), and files of /proc report none at all.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

constexpr std::string_view kTempMark = ".tmp";
constexpr std::size_t kTempHexDigits = 16;

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool isTempNameOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + kTempMark.size() + kTempHexDigits) return false;
  if (!entry.starts_with(name) || entry.substr(name.size(), kTempMark.size()) != kTempMark) return false;
  std::string_view digits = entry.substr(name.size() + kTempMark.size());
  return std::all_of(digits.begin(), digits.end(), isLowerHex);
}

Result<TempFile> createTempBeside(const std::string& path, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  TempFile tmp;
  for (int attempt = 0; attempt < 100 && !tmp.fd; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%.*s%016llx", static_cast<int>(kTempMark.size()), kTempMark.data(),
                  static_cast<unsigned long long>(rng()));
    tmp.path = path + suffix;
    tmp.fd.reset(::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!tmp.fd && errno != EEXIST) return Error::system("open " + tmp.path, errno);
  }
  if (!tmp.fd) return Error::system("open " + tmp.path, EEXIST);
  // O_CREAT applies the umask; the device's secrets must be 0600 whatever the umask.
  if (::fchmod(tmp.fd.get(), mode) != 0) {
    Error e = Error::system("chmod " + tmp.path, errno);
    ::unlink(tmp.path.c_str());
    return e;
  }
  return tmp;
}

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
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) return fail("close");
  return tmp;
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::system("rename " + from + " " + to, errno);
  return {};
}

void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

Status makeDirs(const std::string& dir, mode_t mode) {
  std::string clean = cleanPath(dir);
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '/') continue;
    std::string prefix = clean.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Error::system("mkdir " + prefix, errno);
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return Error::system("stat " + clean, errno);
  if (!S_ISDIR(st.st_mode)) return Error::system("mkdir " + clean, ENOTDIR);
  return {};
}

}  // namespace halvane
