// Starts a verified installer with the shell's "open" verb.
#pragma once

#include "core/installer.h"

namespace kq::win32 {

class ShellExecuteLauncher : public InstallerLauncher {
 public:
  // Success means the installer has started; a result of 32 or less becomes its error text.
  Result<void> start(const InstallerCommand& command) override;
};

}  // namespace kq::win32
