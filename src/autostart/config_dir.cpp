/*
 * Gives a configuration directory one absolute, cleaned spelling and tells whether it is the
 * default one, which decides the login agent's names and arguments.
 */
#include "autostart/config_dir.h"

#include <limits.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/runtime_config.h"
#include "platform/file_identity.h"

namespace halvane {

std::string absolutePathFrom(const std::string& cwd, const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  return cleanPath(cwd + "/" + path);
}

std::string absoluteConfigDir(const std::string& configDir) {
  if (!configDir.empty() && configDir.front() == '/') return cleanPath(configDir);
  char buf[PATH_MAX];
  // Without a working directory the relative form is the best name there is.
  if (::getcwd(buf, sizeof buf) == nullptr) return cleanPath(configDir);
  return absolutePathFrom(buf, configDir);
}

bool sameDirectory(const std::string& a, const std::string& b) {
  // Equal spellings match without asking the file system, so a directory not yet created still
  // equals itself.
  return cleanPath(a) == cleanPath(b) || sameFile(a, b);
}

bool isDefaultConfigDir(const std::string& absConfigDir) {
  auto dflt = connectorConfigDir();
  // With no default to be found, any directory counts as non-default and its agent gets a suffix
  // and --config-dir.
  return dflt && sameDirectory(absoluteConfigDir(*dflt), absConfigDir);
}

}  // namespace halvane
