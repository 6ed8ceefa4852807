/*
 * Tests URL-scheme registration against a fresh TempDir per test. register_url_scheme writes a
 * desktop entry under the XDG data folder and a default line in the config folder's mimeapps.list.
 * The real gio tool, run with XDG variables pointed at those folders, then confirms that the
 * default is seen and that opening a link launches the program. The pure helpers are checked
 * separately: with_default_application edits mimeapps.list text, desktop_exec_argument quotes a
 * path for Exec, and xdg_dirs_from_environment reads the folders from the environment.
 */
#include "linux/scheme_registration_linux.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes, so line endings and trailing newlines are compared exactly.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a test can write anywhere under the root.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override { dirs_ = {root_ / "data", root_ / "config"}; }

  // Runs a gio command line with the XDG folders pointed at ours; returns its standard output.
  std::string run_gio(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    // gio gets only this environment. The system XDG folders point at paths that are never
    // created, so only the test's own entries and mimeapps.list can affect what it reports.
    // LC_ALL=C.UTF-8 keeps its messages untranslated for the prefix check.
    std::vector<std::string> env = {"HOME=" + root_.string(), "XDG_DATA_HOME=" + dirs_.data_home.string(),
                                    "XDG_CONFIG_HOME=" + dirs_.config_home.string(),
                                    "XDG_DATA_DIRS=" + (root_ / "no-system-data").string(),
                                    "XDG_CONFIG_DIRS=" + (root_ / "no-system-config").string(),
                                    "PATH=/usr/bin:/bin", "GIO_USE_VFS=local", "LC_ALL=C.UTF-8"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // G_SPAWN_DEFAULT does not search PATH, so argv[0] must be the absolute path.
    args.insert(args.begin(), "/usr/bin/gio");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                             &status, &error))
        << (error ? error->message : "");
    std::string text = out ? out : "";
    // A nonzero exit from gio fails the test and shows its standard error.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << (err ? err : "");
    g_free(out);
    g_free(err);
    if (error) g_error_free(error);
    return text;
  }

  kq::testing::TempDir home_;
  // home_ is declared before root_, so it is constructed first; swapping the two members would
  // read an unconstructed TempDir.
  const fs::path root_ = home_.path();
  kq::linux_os::XdgDirs dirs_;
};

TEST_F(TempHome, EntryAndDefaultAreWritten) {
  // GIO only lists handlers whose program exists.
  fs::path program = root_ / "opt/kestovar-desktop";
  write(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms(0755));
  ASSERT_TRUE(kq::linux_os::register_url_scheme("kestovardesktop", "com.kestovar.desktop", program.string(), dirs_));
  // The entry's file name joins the identifier, the scheme and "-handler.desktop". Exec quotes the
  // program and passes the link as %u, and NoDisplay keeps the entry out of menus.
  EXPECT_EQ(read(dirs_.data_home / "applications/com.kestovar.desktop-kestovardesktop-handler.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=URL:com.kestovar.desktop protocol\n"
            "Exec=\"" + program.string() + "\" %u\n"
            "MimeType=x-scheme-handler/kestovardesktop;\n"
            "NoDisplay=true\n");
  EXPECT_EQ(read(dirs_.config_home / "mimeapps.list"),
            "[Default Applications]\n"
            "x-scheme-handler/kestovardesktop=com.kestovar.desktop-kestovardesktop-handler.desktop\n");

  // gio reports the default handler on its first line. Checking only that line's prefix and suffix
  // avoids depending on the rest of the report.
  std::string report = run_gio({"mime", "x-scheme-handler/kestovardesktop"});
  std::string first_line = report.substr(0, report.find('\n'));
  EXPECT_EQ(first_line.rfind("Default application for ", 0), 0u) << report;
  EXPECT_TRUE(first_line.ends_with(": com.kestovar.desktop-kestovardesktop-handler.desktop")) << report;
}

TEST_F(TempHome, RepeatedRunsKeepOtherEntriesAndAddNothing) {
  // There are two earlier defaults for the scheme, one with spaces around "=", plus an Added
  // Associations line for the same key. After three runs the first default is replaced in place
  // and the second is dropped. The comment, the other group and the other types stay as they were.
  const std::string before =
      "# mine\n"
      "[Added Associations]\n"
      "x-scheme-handler/kestovardesktop=other.desktop;\n"
      "\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/kestovardesktop = old.desktop\n"
      "x-scheme-handler/kestovardesktop=older.desktop\n"
      "image/png=eog.desktop\n";
  write(dirs_.config_home / "mimeapps.list", before);
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(kq::linux_os::register_url_scheme("kestovardesktop", "com.kestovar.desktop", "/opt/k/k", dirs_));
  }
  EXPECT_EQ(read(dirs_.config_home / "mimeapps.list"),
            "# mine\n"
            "[Added Associations]\n"
            "x-scheme-handler/kestovardesktop=other.desktop;\n"
            "\n"
            "[Default Applications]\n"
            "text/html=firefox.desktop\n"
            "x-scheme-handler/kestovardesktop=com.kestovar.desktop-kestovardesktop-handler.desktop\n"
            "image/png=eog.desktop\n");
  // Nothing left over from the atomic writes.
  std::vector<std::string> names;
  for (const auto& dir : {dirs_.config_home, dirs_.data_home / "applications"}) {
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  }
  // Sorted, so the order directory_iterator happens to return does not matter. Any extra file in
  // either folder fails the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.kestovar.desktop-kestovardesktop-handler.desktop", "mimeapps.list"}));
}

// mimeapps.list is a symlink into another folder. The edit must reach the link's target and leave
// the link itself in place rather than replace it with a regular file.
TEST_F(TempHome, LinkedListStaysLinked) {
  write(root_ / "dotfiles/mimeapps.list", "[Default Applications]\ntext/plain=gedit.desktop\n");
  fs::create_directories(dirs_.config_home);
  fs::create_symlink(root_ / "dotfiles/mimeapps.list", dirs_.config_home / "mimeapps.list");
  ASSERT_TRUE(kq::linux_os::register_url_scheme("kq", "app.id", "/opt/k/k", dirs_));
  EXPECT_TRUE(fs::is_symlink(dirs_.config_home / "mimeapps.list"));
  EXPECT_EQ(read(root_ / "dotfiles/mimeapps.list"),
            "[Default Applications]\ntext/plain=gedit.desktop\nx-scheme-handler/kq=app.id-kq-handler.desktop\n");
}

TEST_F(TempHome, ExistingFileModeIsKept) {
  write(dirs_.config_home / "mimeapps.list", "");
  fs::permissions(dirs_.config_home / "mimeapps.list", fs::perms(0600));
  ASSERT_TRUE(kq::linux_os::register_url_scheme("kq", "app.id", "/opt/k/k", dirs_));
  // The rewritten file keeps the existing 0600 mode instead of the mode a newly created file would
  // get.
  EXPECT_EQ(fs::status(dirs_.config_home / "mimeapps.list").permissions() & fs::perms::all, fs::perms(0600));
}

// The system's own launcher starts the program with the link as its one argument, however odd the
// program's path.
TEST_F(TempHome, GioLaunchesTheProgramWithTheLink) {
  // No "%": GIO looks for the program before undoing "%%", so it never finds such a path.
  fs::path dir = root_ / "we ird \"q\" $HOME `x` \\back 'a' \xC3\xA9";
  // The folder name holds spaces, double and single quotes, a dollar sign, backticks, a backslash
  // and non-ASCII bytes, each of which Exec quoting must survive.
  fs::create_directories(dir);
  fs::path program = dir / "kestovar desktop";
  fs::path out = root_ / "launched.txt";
  // The script writes $0 and its arguments one per line to a temporary file and then moves it into
  // place, so the test never reads a half-written file.
  write(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$KQ_OUT.tmp\" && mv \"$KQ_OUT.tmp\" \"$KQ_OUT\"\n");
  fs::permissions(program, fs::perms(0755));
  ASSERT_TRUE(kq::linux_os::register_url_scheme("kqtest", "app.id", program.string(), dirs_));

  // The link holds a percent escape and a dollar sign, both of which must reach the program
  // unchanged.
  const std::string link = "kqtest://auth-callback?code=a%20b&x=$y";
  run_gio({"open", link}, {"KQ_OUT=" + out.string()});
  // gio open can return before the program runs, so this waits up to 500 × 10 ms = 5 s for the
  // output file.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read(out), program.string() + "\n" + link + "\n");
}

TEST_F(TempHome, Errors) {
  struct Case {
    const char* name;
    std::string scheme, identifier, program;
  } cases[] = {
      {"scheme with a slash", "a/b", "app.id", "/opt/k"},
      {"empty scheme", "", "app.id", "/opt/k"},
      {"identifier that climbs", "kq", "../x", "/opt/k"},
      {"relative program", "kq", "app.id", "bin/k"},
      {"control character", "kq", "app.id", "/opt/k\x01"},
      {"not UTF-8", "kq", "app.id", "/opt/k\xFF"},
  };
  // Each request is refused during checking. The data_home check below shows that none of them
  // created anything.
  for (const auto& c : cases) {
    EXPECT_FALSE(kq::linux_os::register_url_scheme(c.scheme, c.identifier, c.program, dirs_)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dirs_.data_home)) << "nothing written for a refused request";

  // A regular file where the data folder should be makes folder creation fail, and the refusal
  // must carry a non-empty message.
  write(root_ / "blocked", "a file where the folder should be");
  kq::linux_os::XdgDirs blocked{root_ / "blocked", dirs_.config_home};
  auto result = kq::linux_os::register_url_scheme("kq", "app.id", "/opt/k", blocked);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message.empty());
}

// Each case's output is fed back in and must come out unchanged, so repeated registrations settle
// on one line. A new entry goes after the group's last key, before blank lines and comments; in a
// group with no keys it goes right after the header.
TEST(DefaultApplication, Edits) {
  const std::string e = "x-scheme-handler/s=h.desktop";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty file", "", "[Default Applications]\n" + e + "\n"},
      {"other groups only, no final line break", "[Added Associations]\na/b=c.desktop",
       "[Added Associations]\na/b=c.desktop\n\n[Default Applications]\n" + e + "\n"},
      {"added after the group's last entry", "[Default Applications]\na/b=c.desktop\n\n# next\n[X]\nk=v\n",
       "[Default Applications]\na/b=c.desktop\n" + e + "\n\n# next\n[X]\nk=v\n"},
      {"group at the end without a line break", "[Default Applications]\na/b=c.desktop",
       "[Default Applications]\na/b=c.desktop\n" + e + "\n"},
      {"replaced in place", "[Default Applications]\nx-scheme-handler/s=old.desktop;\na/b=c\n",
       "[Default Applications]\n" + e + "\na/b=c\n"},
      {"duplicates and repeated groups cleaned",
       "[Default Applications]\nx-scheme-handler/s=1\nx-scheme-handler/s=2\n[Default Applications]\nx-scheme-handler/s=3\nq=r\n",
       "[Default Applications]\n" + e + "\n[Default Applications]\nq=r\n"},
      {"other groups and similar keys untouched",
       "[Added Associations]\nx-scheme-handler/s=o;\n[Default Applications]\nx-scheme-handler/s2=o\nx-scheme-handler/s[de]=o\n",
       "[Added Associations]\nx-scheme-handler/s=o;\n[Default Applications]\nx-scheme-handler/s2=o\nx-scheme-handler/s[de]=o\n" +
           e + "\n"},
      {"commented-out key is a comment", "[Default Applications]\n#x-scheme-handler/s=o\n",
       "[Default Applications]\n" + e + "\n#x-scheme-handler/s=o\n"},
  };
  for (const auto& c : cases) {
    std::string once = kq::linux_os::with_default_application(c.in, "x-scheme-handler/s", "h.desktop");
    EXPECT_EQ(once, c.out) << c.name;
    EXPECT_EQ(kq::linux_os::with_default_application(once, "x-scheme-handler/s", "h.desktop"), once) << c.name;
  }
}

// Each argument is put through the decoding a desktop-entry reader applies: GKeyFile undoes string
// escapes, the loop below collapses "%%", and g_shell_parse_argv splits the quoted line.
TEST(DesktopExec, ArgumentsReadBackThroughGLib) {
  const std::string paths[] = {"/opt/plain", "/a b/c", "/q\"uote", "/back\\slash", "/d$ollar", "/back`tick",
                               "/per%cent", "/new\nline", "/tab\there", "/caf\xC3\xA9"};
  for (const auto& path : paths) {
    auto arg = kq::linux_os::desktop_exec_argument(path);
    ASSERT_TRUE(arg) << path;
    // The file's string escapes, then the Exec quoting, as a reader of desktop entries undoes them.
    std::string file = "[Desktop Entry]\nExec=" + *arg + " %u\n";
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(keys, file.c_str(), file.size(), G_KEY_FILE_NONE, nullptr)) << path;
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string unescaped = exec;
    g_free(exec);
    g_key_file_free(keys);
    std::string percent_done;
    // Each "%%" becomes one "%" by skipping the second character, while a lone "%", as in %u, is
    // kept.
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
      percent_done += unescaped[i];
      if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(percent_done.c_str(), &argc, &argv, nullptr)) << path;
    // A count of 2 shows the path stayed one argument, whatever spaces, quotes or newlines it
    // holds.
    ASSERT_EQ(argc, 2) << path;
    EXPECT_EQ(argv[0], path);
    EXPECT_STREQ(argv[1], "%u");
    g_strfreev(argv);
  }
}

// This changes the process environment for the rest of the run. A relative XDG_DATA_HOME falls
// back to HOME/.local/share and an unset XDG_CONFIG_HOME to HOME/.config, while absolute values
// are taken as given.
TEST(XdgDirs, FromEnvironment) {
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);  // ignored: not absolute
  unsetenv("XDG_CONFIG_HOME");
  auto dirs = kq::linux_os::xdg_dirs_from_environment();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data_home, "/home/someone/.local/share");
  EXPECT_EQ(dirs->config_home, "/home/someone/.config");
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  dirs = kq::linux_os::xdg_dirs_from_environment();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data_home, "/x/data");
  EXPECT_EQ(dirs->config_home, "/x/config");
}

}  // namespace
