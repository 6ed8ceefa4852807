/*
 * Decides at startup whether this launch is the first one for its identifier by handing its
 * working directory and arguments to the guard maker. A first instance keeps the guard and passes
 * each later launch's decoded hand-off to the callback until on_exit releases it.
 */
#include "plugin_single_instance.h"

#include <filesystem>
#include <system_error>

namespace kq {

Result<void> SingleInstancePlugin::initialize(AppHandle& app, const Json*) {
  std::error_code error;
  std::string working_directory = std::filesystem::current_path(error).string();  // empty when unreadable
  auto guard = acquire_(app.config().identifier, encode_copy_data(working_directory, app.args()));
  // A failure to set up the guard does not fail initialisation.
  if (!guard) return {};  // no guard could be set up: this launch runs as an instance of its own

  switch ((*guard)->role()) {
    case InstanceRole::handed_over:
      exit_app(app, 0);
    case InstanceRole::standalone:
      return {};
    case InstanceRole::first:
      break;
  }
  guard_ = std::move(guard).value();
  auto weak_app = app.downgrade();
  // The listener holds the application only weakly, so a message that does not decode, or that
  // arrives after the application is gone, is dropped.
  return guard_->start_listening([weak_app, callback = callback_](std::uint32_t dw_data, std::string data) {
    auto handed_over = decode_copy_data(dw_data, data);
    auto app = AppHandle::upgrade(weak_app);
    if (!handed_over || !app) return;
    callback(*app, std::move(handed_over->args), std::move(handed_over->working_dir));
  });
}

void SingleInstancePlugin::on_exit(AppHandle&) { guard_.reset(); }

}  // namespace kq
