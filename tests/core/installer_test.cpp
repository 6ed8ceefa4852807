/*
 * Tests choosing an installer kind from a file's first bytes, naming installer folders and files,
 * quoting Windows arguments, building the installer command for each kind and install mode,
 * turning ShellExecute result codes into messages, and starting an installer on Linux. Each table
 * test uses SCOPED_TRACE or a streamed value, so a failure names its case. The quoting test joins
 * the quoted forms and checks that a local splitter, which follows Windows' own rules, gives back
 * the original list. The Linux launcher tests write a real shell script into a temporary
 * directory, start it, and read back what it recorded.
 */
#include "core/installer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "update_fixtures.h"

// The Linux launcher has no GTK in it; built here so the unit tests need no desktop libraries.
#include "../../platform/linux/installer_launcher_linux.cpp"

namespace kq {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Narrows each int to one byte, so a case can mix character literals and hex values in one list.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(InstallerKind, FromTheFirstBytes) {
  struct Case {
    std::vector<std::uint8_t> head;
    HostSystem host;
    std::optional<InstallerKind> kind;
  };
  // Each row is a head, the host it is read on, and the expected kind, or nullopt for a refusal. A
  // signature cut one byte short is refused rather than matched as a prefix: the seven-byte row,
  // the lone 'M', the lone '#' and the empty head. A signature that is valid on one host is
  // refused on the other.
  const Case cases[] = {
      {bytes({'M', 'Z', 0x90, 0}), HostSystem::windows, InstallerKind::executable},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), HostSystem::windows, InstallerKind::msi},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}), HostSystem::windows, std::nullopt},
      {bytes({'P', 'K', 3, 4}), HostSystem::windows, std::nullopt},
      {bytes({'M'}), HostSystem::windows, std::nullopt},
      {bytes({}), HostSystem::windows, std::nullopt},
      {bytes({0x7F, 'E', 'L', 'F'}), HostSystem::windows, std::nullopt},
      {bytes({0x7F, 'E', 'L', 'F', 2}), HostSystem::gnu_linux, InstallerKind::executable},
      {bytes({'#', '!', '/'}), HostSystem::gnu_linux, InstallerKind::executable},
      {bytes({'M', 'Z'}), HostSystem::gnu_linux, std::nullopt},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), HostSystem::gnu_linux, std::nullopt},
      {bytes({'#'}), HostSystem::gnu_linux, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto kind = detect_installer_kind(cases[i].head, cases[i].host);
    if (cases[i].kind) {
      ASSERT_TRUE(kind);
      EXPECT_EQ(*kind, *cases[i].kind);
    } else {
      // Every refusal carries the same message, whatever the head or the host.
      EXPECT_EQ(kind.error().message, "invalid updater binary format");
    }
  }
}

// The folder prefix ends with a dash, and the file's extension follows the kind: .exe for
// executable, .msi for msi.
TEST(InstallerNames, FolderAndFile) {
  EXPECT_EQ(installer_folder_prefix("Kestovar Desktop", "0.2.0"), "Kestovar Desktop-0.2.0-updater-");
  EXPECT_EQ(installer_file_name("Kestovar Desktop", "0.2.0", InstallerKind::executable),
            "Kestovar Desktop-0.2.0-installer.exe");
  EXPECT_EQ(installer_file_name("Kestovar Desktop", "0.2.0", InstallerKind::msi), "Kestovar Desktop-0.2.0-installer.msi");
}

// How CommandLineToArgvW (and the C runtime) split a command line into arguments.
std::vector<std::string> split_windows_command_line(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    // An argument runs until the first space or tab outside quotes; inside quotes, whitespace is
    // kept.
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      // Backslashes are counted first, because their meaning depends on whether a quote follows
      // them.
      std::size_t backslashes = 0;
      while (i < s.size() && s[i] == '\\') ++backslashes, ++i;
      if (i < s.size() && s[i] == '"') {
        // Before a quote, each pair of backslashes gives one backslash, and an odd one left over
        // escapes the quote. For example, three backslashes and a quote give one backslash and a
        // literal quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          // Inside quotes, a doubled quote gives one literal quote and quoting stays on.
          arg += '"';
          ++i;
        } else {
          // A quote that is not escaped only toggles quoting and is not copied.
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes with no quote after them are kept as they are, so a\b stays a\b.
        arg.append(backslashes, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg += s[i++];
      }
    }
    // Pushed even when nothing was collected, so a bare pair of quotes yields an empty argument.
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotingRoundTrips) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Every argument is wrapped in quotes, even a plain word. Backslashes are doubled only where a
  // quote follows them, as with the trailing backslash of the Program Files path, so a\b\\c passes
  // unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"with space", R"("with space")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b\\c)", R"("a\b\\c")"},
      {R"(kestovardesktop://auth-callback?code=x&y="1")", R"("kestovardesktop://auth-callback?code=x&y=\"1\"")"},
      {"tab\there", "\"tab\there\""},
  };
  std::string line;
  std::vector<std::string> args;
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
    // All the quoted forms, joined by single spaces, must split back into the original list,
    // including the empty argument and the tab.
    line += (line.empty() ? "" : " ") + quote_windows_argument(c.arg);
    args.push_back(c.arg);
  }
  EXPECT_EQ(split_windows_command_line(line), args);
}

TEST(InstallerCommand, NsisArguments) {
  InstallerCommandInput in;
  in.kind = InstallerKind::executable;
  in.installer = "/tmp/x/Kestovar Desktop-0.2.0-installer.exe";

  auto cmd = build_installer_command(in);
  EXPECT_EQ(cmd.program, in.installer.string());
  // The default mode gives /P /UPDATE /R /ARGS, and arguments holds the same items unsplit and
  // unquoted.
  EXPECT_EQ(cmd.parameters, "/P /UPDATE /R /ARGS");
  EXPECT_EQ(cmd.arguments, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));

  in.program_args = {"kestovardesktop://auth-callback?code=1", R"(C:\a b\)", R"(q"uote)"};
  in.installer_args = {"/D=C:\\Apps"};
  cmd = build_installer_command(in);
  // Program arguments follow, each quoted for Windows, and installer arguments come last,
  // unquoted.
  EXPECT_EQ(cmd.parameters,
            R"(/P /UPDATE /R /ARGS "kestovardesktop://auth-callback?code=1" "C:\a b\\" "q\"uote" /D=C:\Apps)");
  EXPECT_EQ(cmd.arguments, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS",
                                                     "kestovardesktop://auth-callback?code=1", R"(C:\a b\)",
                                                     R"(q"uote)", "/D=C:\\Apps"}));

  in.installer_args.clear();
  in.program_args = {"x"};
  // Quiet mode puts /S in place of /P, while basic_ui drops the mode flag and /R.
  in.mode = InstallMode::quiet;
  EXPECT_EQ(build_installer_command(in).parameters, R"(/S /UPDATE /R /ARGS "x")");
  in.mode = InstallMode::basic_ui;
  EXPECT_EQ(build_installer_command(in).parameters, R"(/UPDATE /ARGS "x")");
}

TEST(InstallerCommand, MsiArguments) {
  InstallerCommandInput in;
  in.kind = InstallerKind::msi;
  in.installer = "C:/Temp/Kestovar Desktop-0.2.0-installer.msi";
  in.system_root = "C:\\Windows";

  auto cmd = build_installer_command(in);
  // With a system root, the program is msiexec.exe under its System32. Without one, it is the bare
  // name.
  EXPECT_EQ(cmd.program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(cmd.parameters,
            R"(/i "C:/Temp/Kestovar Desktop-0.2.0-installer.msi" /passive /promptrestart LAUNCHAPPARGS="" AUTOLAUNCHAPP=True)");

  in.system_root.reset();
  in.mode = InstallMode::quiet;
  in.installer_args = {"ALLUSERS=1"};
  in.program_args = {"kestovardesktop://x", "two words", R"(say "hi")"};
  cmd = build_installer_command(in);
  EXPECT_EQ(cmd.program, "msiexec.exe");
  // Program arguments are joined into LAUNCHAPPARGS: an argument is quoted only if it needs it,
  // then every quote is doubled for the property, so "two words" becomes ""two words"". Installer
  // arguments sit between /promptrestart and LAUNCHAPPARGS.
  EXPECT_EQ(cmd.parameters, R"(/i "C:/Temp/Kestovar Desktop-0.2.0-installer.msi" /quiet /promptrestart ALLUSERS=1 )"
                            R"(LAUNCHAPPARGS="kestovardesktop://x ""two words"" ""say \""hi\""""" AUTOLAUNCHAPP=True)");

  in.mode = InstallMode::basic_ui;
  in.program_args.clear();
  in.installer_args.clear();
  // basic_ui maps to /qb+, where the default is /passive and quiet is /quiet. An empty argument
  // list still gives LAUNCHAPPARGS="".
  EXPECT_EQ(build_installer_command(in).parameters,
            R"(/i "C:/Temp/Kestovar Desktop-0.2.0-installer.msi" /qb+ /promptrestart LAUNCHAPPARGS="" AUTOLAUNCHAPP=True)");
  // Every quote is doubled, including the quotes next to each other.
  EXPECT_EQ(escape_msi_property(R"(a"b"")"), R"(a""b"""")");
}

TEST(ShellExecute, ResultTexts) {
  // Codes 2, 3, 5, 8 and 11 take a system message with "(os error N)" appended. Codes 27 and 31
  // share one text and 28 to 30 share another. Any code without a text, including negative ones,
  // falls back to the generic "failed with code" form.
  const std::pair<std::intptr_t, std::string> cases[] = {
      {0, "the system is out of memory or resources"},
      {2, "The system cannot find the file specified. (os error 2)"},
      {3, "The system cannot find the path specified. (os error 3)"},
      {5, "Access is denied. (os error 5)"},
      {8, "Not enough memory resources are available to process this command. (os error 8)"},
      {11, "An attempt was made to load a program with an incorrect format. (os error 11)"},
      {26, "a sharing violation occurred"},
      {27, "no application is associated with the installer"},
      {31, "no application is associated with the installer"},
      {28, "the DDE transaction failed"},
      {29, "the DDE transaction failed"},
      {30, "the DDE transaction failed"},
      {32, "the specified DLL was not found"},
      {1, "ShellExecuteW failed with code 1"},
      {4, "ShellExecuteW failed with code 4"},
      {25, "ShellExecuteW failed with code 25"},
      {-1, "ShellExecuteW failed with code -1"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(shell_execute_error_text(code), text) << code;
  // A caller-supplied lookup replaces the message text, but the "(os error N)" suffix is still
  // appended.
  EXPECT_EQ(shell_execute_error_text(5, [](int c) { return "Zugriff verweigert " + std::to_string(c); }),
            "Zugriff verweigert 5 (os error 5)");
}

class LinuxLauncherTest : public ::testing::Test {
 protected:
  // The file is left without execute permission, so the test also covers the launcher making it
  // runnable.
  fs::path write_installer(const std::string& content) {
    fs::path p = dir_.path() / "Kestovar Desktop-0.2.0-installer.exe";
    testing::write_text(p, content);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);  // the launcher adds +x
    return p;
  }
  TempDir dir_;
};

TEST_F(LinuxLauncherTest, StartsAScriptWithTheArgumentList) {
  fs::path record = dir_.path() / "argv.txt";
  // The script writes $0 and every argument, one per line, to a .part file and renames it at the
  // end, so the record appears only once it is complete.
  fs::path installer = write_installer("#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                       record.string() + ".part\"\nmv \"" + record.string() + ".part\" \"" +
                                       record.string() + "\"\n");
  InstallerCommandInput in;
  in.installer = installer;
  in.program_args = {"kestovardesktop://auth-callback?code=a b", "--x=\"y\""};
  auto cmd = build_installer_command(in);

  LinuxInstallerLauncher launcher;
  auto started = launcher.start(cmd);
  ASSERT_TRUE(started) << started.error().message;
  int status = 0;
  ::waitpid(-1, &status, 0);
  ASSERT_TRUE(fs::exists(record));
  // $0 is the installer path, then come the default mode flags, then the program arguments as
  // given. No Windows quoting reaches argv, so spaces and inner quotes arrive unchanged.
  EXPECT_EQ(testing::read_text(record), installer.string() +
                                            "\n/P\n/UPDATE\n/R\n/ARGS\nkestovardesktop://auth-callback?code=a b\n"
                                            "--x=\"y\"\n");
}

TEST_F(LinuxLauncherTest, AFailedStartReturnsTheSystemError) {
  // The shebang names an interpreter that does not exist, so starting fails and the system text
  // for error 2 comes back with its code.
  fs::path installer = write_installer("#!/nonexistent/interpreter\n");
  InstallerCommandInput in;
  in.installer = installer;
  LinuxInstallerLauncher launcher;
  auto started = launcher.start(build_installer_command(in));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "No such file or directory (os error 2)");

  in.kind = InstallerKind::msi;
  // A command built for the msi kind does not start through the Linux launcher either.
  EXPECT_FALSE(launcher.start(build_installer_command(in)));
}

}  // namespace
}  // namespace kq
