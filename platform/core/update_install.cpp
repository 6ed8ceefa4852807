// install_update: the download streamed into a private folder, verified there and handed to the installer.
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "update_download.h"

namespace kq {
namespace {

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
        return os_error(ec);
      }
      return dir;
    }
    if (ec) return os_error(ec);
  }
  return os_error(std::make_error_code(std::errc::file_exists));
}

// The first bytes of the file, which tell the installer's kind.
Result<std::vector<std::uint8_t>> file_head(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno_error(EIO);
  std::vector<std::uint8_t> head(n);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

}  // namespace

Result<void> install_update(const UpdateOffer& offer, const ChunkProgress& on_chunk,
                            const DownloadFinished& on_finished) {
  namespace fs = std::filesystem;
  const UpdaterConfig& c = *offer.config;
  std::error_code ec;
  fs::path base = c.env.temp_dir.empty() ? fs::temp_directory_path(ec) : c.env.temp_dir;
  if (ec) return os_error(ec);
  // The body goes straight into the folder the installer runs from: the folder is this user's alone,
  // and whatever fails on the way removes it again.
  KQ_TRY_ASSIGN(folder, create_installer_folder(base, installer_folder_prefix(c.env.app_name, offer.version)));
  const auto fail = [&](Error error) -> Result<void> {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return error;
  };
  fs::path downloaded = folder / "download";
  if (auto data = download_update(offer, downloaded, on_chunk, on_finished); !data) return fail(data.error());
  if (auto ok = verify_update_signature(downloaded, c.settings.pubkey, offer.signature, offer.version,
                                        c.settings.require_signed_version);
      !ok) {
    return fail(ok.error());
  }
  auto head = file_head(downloaded, 8);
  if (!head) return fail(head.error());
  auto kind = detect_installer_kind(*head, c.env.target.host);
  if (!kind) return fail(kind.error());
  fs::path file = folder / installer_file_name(c.env.app_name, offer.version, *kind);
  fs::rename(downloaded, file, ec);
  if (!ec) fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(os_error(ec));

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
  if (!started) return fail(started.error());
  // The clean-up lets the single-instance guard go: only once the installer runs, so that after a start
  // that failed this process is still the one a later launch hands its link to.
  if (c.env.exit_hook) c.env.exit_hook();
  c.env.exit_process(0);
  return {};
}

}  // namespace kq
