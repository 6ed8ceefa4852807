// install_update: the verified download written to a private folder and handed to the installer.
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "update_download.h"

namespace kq {
namespace {

Error system_error_text(const std::error_code& ec) { return make_error(os_error_text(ec.message(), ec.value())); }

std::string random_suffix() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;  // the system's source (/dev/urandom, RtlGenRandom)
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
  std::string out;
  for (int i = 0; i < 10; ++i) out += alphabet[pick(random)];
  return out;
}

// A new folder only this user can enter.
Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& base, const std::string& prefix) {
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / (prefix + random_suffix());
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) {
        fs::remove(dir);
        return system_error_text(ec);
      }
      return dir;
    }
    if (ec) return system_error_text(ec);
  }
  return system_error_text(std::make_error_code(std::errc::file_exists));
}

Result<void> write_file(const std::filesystem::path& path, const DownloadBuffer& data) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return system_error_text(std::error_code(errno ? errno : EIO, std::generic_category()));
  bool ok = true;
  data.for_each_block([&](std::span<const std::uint8_t> block) {
    if (ok && !out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()))) {
      ok = false;
    }
  });
  errno = 0;
  if (ok) out.close();
  if (!ok || out.fail()) return system_error_text(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return system_error_text(ec);
  return {};
}

}  // namespace

Result<void> install_update(const UpdateOffer& offer, const ChunkProgress& on_chunk,
                            const DownloadFinished& on_finished) {
  namespace fs = std::filesystem;
  const UpdaterConfig& c = *offer.config;
  auto data = download_update(offer, on_chunk, on_finished);
  if (!data) return data.error();
  if (auto ok = verify_update_signature(*data, c.settings.pubkey, offer.signature, offer.version,
                                        c.settings.require_signed_version);
      !ok) {
    return ok;
  }
  auto head = data->head(8);
  auto kind = detect_installer_kind(head, c.env.target.host);
  if (!kind) return kind.error();

  std::error_code ec;
  fs::path base = c.env.temp_dir.empty() ? fs::temp_directory_path(ec) : c.env.temp_dir;
  if (ec) return system_error_text(ec);
  auto folder = create_installer_folder(base, installer_folder_prefix(c.env.app_name, offer.version));
  if (!folder) return folder.error();
  fs::path file = *folder / installer_file_name(c.env.app_name, offer.version, *kind);
  const auto clean_up = [&] {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  };
  if (auto ok = write_file(file, *data); !ok) {
    clean_up();
    return ok;
  }
  data = DownloadBuffer();  // the bytes are on disk now

  if (c.env.exit_hook) c.env.exit_hook();

  InstallerCommandInput input;
  input.kind = *kind;
  input.installer = file;
  input.mode = c.settings.install_mode;
  input.installer_args = c.settings.installer_args;
  if (c.env.args.size() > 1) input.program_args.assign(c.env.args.begin() + 1, c.env.args.end());
  input.relaunch = true;
  input.system_root = c.env.system_root;
  InstallerCommand command = build_installer_command(input);

  Result<void> started = c.env.launcher ? c.env.launcher->start(command)
                                        : Result<void>(make_error("no installer launcher is available"));
  if (!started) {
    clean_up();
    return started;
  }
  c.env.exit_process(0);
  return {};
}

}  // namespace kq
