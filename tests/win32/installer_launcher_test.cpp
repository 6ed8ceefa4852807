// The installer hand-off through ShellExecuteW: a real NSIS installer made by makensis, a real MSI
// package made by wixl, and a start that fails.
#include "win32/installer_launcher_win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "win32/text.h"

namespace kq::win32 {
namespace {

using testing::new_temp_folder;
using testing::program_folder;
using testing::wait_until;

// Any successful attribute read counts, so a folder of that name counts too.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installer copied into a folder of its own, as the updater leaves it before starting it.
std::wstring placed_installer(const std::wstring& fixture, const std::wstring& name) {
  // Appending name directly relies on the folder text ending with a separator. CopyFileW with TRUE
  // fails, and the expectation reports it, if the target already exists.
  std::wstring folder = new_temp_folder(L"Kestovar Desktop-0.1.2-updater-");
  std::wstring path = folder + name;
  EXPECT_TRUE(CopyFileW((program_folder() + fixture).c_str(), path.c_str(), TRUE));
  return path;
}

// received must not be empty. When it starts with a quote, the program path ends just past the
// next quote; otherwise it ends at the first space. For "\"C:\\a b\\x.exe\" /P" the result is "
// /P", leading space kept, which is why the expected strings below begin with a space.
std::string command_line_after_program(const std::string& received) {
  // The installer sees its own path first, in quotes as the shell wrote it.
  std::size_t end = received.front() == '"' ? received.find('"', 1) + 1 : received.find(' ');
  return received.substr(end);
}

TEST(InstallerLauncher, StartsAnNsisInstallerWithThePassiveUpdateArguments) {
  std::wstring installer = placed_installer(L"args-installer.exe", L"Kestovar Desktop-0.1.2-installer.exe");
  // received.txt sits in the installer's own folder, the path up to its last backslash. The test
  // reads the installer's command line back from that file once it appears.
  std::wstring received = installer.substr(0, installer.find_last_of(L'\\') + 1) + L"received.txt";
  InstallerCommandInput input;
  input.kind = InstallerKind::executable;
  input.installer = installer;
  input.mode = InstallMode::passive;
  InstallerCommand command = build_installer_command(input);
  ASSERT_EQ(command.parameters, "/P /UPDATE /R /ARGS");

  ShellExecuteLauncher launcher;
  auto started = launcher.start(command);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(wait_until([&] { return exists(received); }));
  EXPECT_EQ(command_line_after_program(read_file(received)), " /P /UPDATE /R /ARGS");
}

// Neither kind nor mode is set here, yet the same four switches come first. Each program argument
// is then quoted: the one containing a space is wrapped in quotes, and the inner quotes of the
// second become backslash-quote.
TEST(InstallerLauncher, PassesTheProgramsOwnArgumentsQuoted) {
  std::wstring installer = placed_installer(L"args-installer.exe", L"Kestovar Desktop-0.1.2-installer.exe");
  std::wstring received = installer.substr(0, installer.find_last_of(L'\\') + 1) + L"received.txt";
  InstallerCommandInput input;
  input.installer = installer;
  input.program_args = {"kestovardesktop://auth-callback?code=a b", "say \"hi\""};
  ShellExecuteLauncher launcher;
  ASSERT_TRUE(launcher.start(build_installer_command(input)));
  ASSERT_TRUE(wait_until([&] { return exists(received); }));
  EXPECT_EQ(command_line_after_program(read_file(received)),
            " /P /UPDATE /R /ARGS \"kestovardesktop://auth-callback?code=a b\" \"say \\\"hi\\\"\"");
}

// The message must be the system's text for ERROR_FILE_NOT_FOUND followed by " (os error 2)". The
// second check makes sure that text is a real system message rather than the generic "Unknown
// error".
TEST(InstallerLauncher, AFailingStartGivesTheSystemsTextForItsCode) {
  std::wstring folder = new_temp_folder(L"kq-missing-");
  InstallerCommandInput input;
  input.installer = folder + L"missing-installer.exe";
  ShellExecuteLauncher launcher;
  auto started = launcher.start(build_installer_command(input));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, system_message(ERROR_FILE_NOT_FOUND) + " (os error 2)");
  EXPECT_NE(system_message(ERROR_FILE_NOT_FOUND), "Unknown error");
}

TEST(InstallerLauncher, BuildsAndStartsTheMsiCommandLineForARealPackage) {
  std::wstring package = placed_installer(L"test-package.msi", L"Kestovar Desktop-0.1.2-installer.msi");
  std::ifstream in(package.c_str(), std::ios::binary);
  // detect_installer_kind is given only the first 8 bytes of the package.
  std::vector<std::uint8_t> head(8);
  in.read(reinterpret_cast<char*>(head.data()), 8);
  auto kind = detect_installer_kind(head, HostSystem::windows);
  ASSERT_TRUE(kind);
  ASSERT_EQ(*kind, InstallerKind::msi);

  wchar_t root[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
  ASSERT_GT(length, 0u);
  InstallerCommandInput input;
  input.kind = InstallerKind::msi;
  input.installer = package;
  input.system_root = narrow(std::wstring(root, length));
  InstallerCommand command = build_installer_command(input);
  // The command runs msiexec.exe from SYSTEMROOT\System32, and the package path is quoted inside
  // the /i argument.
  EXPECT_EQ(command.program, narrow(std::wstring(root, length)) + "\\System32\\msiexec.exe");
  EXPECT_TRUE(exists(widen(command.program)));
  EXPECT_EQ(command.parameters, "/i \"" + narrow(package) + "\" /passive /promptrestart LAUNCHAPPARGS=\"\" AUTOLAUNCHAPP=True");

  wchar_t program_files[MAX_PATH];
  length = GetEnvironmentVariableW(L"ProgramW6432", program_files, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring installed = std::wstring(program_files, length) + L"\\KestovarTestPackage\\installed.txt";
  // Deleting the marker first means the wait below can only succeed once a fresh install has
  // written it. The install may take up to 60 seconds.
  DeleteFileW(installed.c_str());
  ShellExecuteLauncher launcher;
  auto started = launcher.start(command);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(wait_until([&] { return exists(installed); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace kq::win32
