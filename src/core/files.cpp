#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "core/paths.h"
#include "platform/fd.h"

namespace halvane {

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::system("open " + path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system("read " + path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> writeTempBeside(const std::string& path, std::string_view data, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(rng()));
    tmp = path + suffix;
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return Error::system("open " + tmp, errno);
  }
  if (!fd) return Error::system("open " + tmp, EEXIST);
  auto fail = [&](const char* what) {
    Error e = Error::system(std::string(what) + " " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  };
  // O_CREAT applies the umask; the device's secrets must be 0600 whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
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
