// Starts a verified installer on Linux: the file runs as a program with the installer's argument list.
#pragma once

#include "core/installer.h"

namespace kq {

class LinuxInstallerLauncher : public InstallerLauncher {
 public:
  // Success means the process was started; it runs on in a session of its own after this one ends.
  Result<void> start(const InstallerCommand& command) override;
};

}  // namespace kq
