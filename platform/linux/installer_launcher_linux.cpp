/*
 * Starts an installer executable as a detached child. It refuses MSI packages, makes sure the
 * owner may run the file, and builds an argument list whose first entry is the installer path. It
 * then spawns the installer in its own session, with only the standard descriptors left open.
 */
#include "installer_launcher_linux.h"

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace kq {
namespace {

// Owns the spawn attribute and file-action objects, so they are destroyed on every return path.
// Copying is deleted so that each is destroyed once.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

Result<void> LinuxInstallerLauncher::start(const InstallerCommand& command) {
  if (command.kind != InstallerKind::executable) return make_error("MSI packages cannot be installed on this system");
  std::string path = command.installer.string();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error(std::strerror(errno), errno);
  // Keeps every existing permission bit and adds read, write and run for the owner, so a 0644 file
  // becomes 0744.
  if (::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0) return os_error(std::strerror(errno), errno);

  std::vector<std::string> args;
  args.push_back(path);
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttributes spawn;
  // Its own session, so that the end of this program (and its terminal) does not take it along;
  // and none of this program's descriptors beyond the standard three.
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  pid_t pid = 0;
  // The path is used as given, with no PATH search, and the child gets this process's environment.
  int rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) return os_error(std::strerror(rc), rc);
  return {};
}

}  // namespace kq
