// kq-site: the local stand-in for the maker's services.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <kq/site_settings.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth_store.h"
#include "drive_store.h"
#include "server.h"

namespace fs = std::filesystem;

namespace {

// Printed for the help commands and after every usage error.
constexpr const char* usage =
    "usage:\n"
    "  kq-site serve --web-root DIR --data-dir DIR [--port N] [--bind ADDR] [--updates-dir DIR]\n"
    "                [--access-log FILE] [--public-dir DIR] [--token-lifetime SECONDS]\n"
    "  kq-site add-user --data-dir DIR --email E --password P [--unverified] [--name NAME]\n"
    "  kq-site add-file --data-dir DIR --email E --file PATH [--folder A/B] [--name NAME] [--mime TYPE]\n";

// main catches this apart from other exceptions: it prints the message with the usage text and
// exits with 2, while other failures exit with 1.
struct UsageError {
  std::string message;
};

// Keys keep their leading "--"; values holds options given with a value, and flags holds those
// given bare.
struct Args {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  // values.at throws std::out_of_range for a missing option, which main reports with exit 1, so
  // callers list the option as required or check has() first.
  const std::string& get(const std::string& name) const { return values.at(name); }
  std::string get_or(const std::string& name, std::string fallback) const {
    return has(name) ? get(name) : fallback;
  }
};

// Starts at argv[2] because argv[1] is the command, and accepts both "--opt value" and
// "--opt=value".
Args parse(int argc, char** argv, const std::set<std::string>& with_value,
           const std::set<std::string>& flags, const std::set<std::string>& required) {
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inline_value = false;
    // Only arguments that start with "--" are split, at the first '=': "--name=a=b" gives "--name"
    // with the value "a=b".
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inline_value = true;
    }
    if (flags.count(arg)) {
      // "--unverified=yes" is refused rather than taken as the bare flag.
      if (inline_value) throw UsageError{arg + " takes no value"};
      args.flags.insert(arg);
    } else if (with_value.count(arg)) {
      if (!inline_value) {
        // The next argument is taken whatever it is, so "--name --email" makes "--email" the name.
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        value = argv[++i];
      }
      if (args.has(arg)) throw UsageError{arg + " given twice"};
      args.values[arg] = value;
    } else {
      throw UsageError{"unknown argument " + arg};
    }
  }
  // Checked only after every argument is read, so options may come in any order.
  for (const std::string& name : required) {
    if (!args.has(name)) throw UsageError{name + " is required"};
  }
  return args;
}

// from_chars must use up the whole text: "80x" stops at 'x' and is refused. A leading '+' or
// space, a value beyond long, or one outside [min, max] is refused the same way.
long parse_number(const std::string& name, const std::string& text, long min, long max) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError{name + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\""};
  }
  return value;
}

// Falls back to the working directory when /proc/self/exe cannot be read.
fs::path program_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

int serve(int argc, char** argv) {
  Args args = parse(argc, argv,
                    {"--web-root", "--data-dir", "--port", "--bind", "--updates-dir",
                     "--access-log", "--public-dir", "--token-lifetime"},
                    {}, {"--web-root", "--data-dir"});
  kq::site::SiteOptions options;
  options.web_root = args.get("--web-root");
  options.data_dir = args.get("--data-dir");
  // The default is "public" beside the executable, so it does not depend on the working directory.
  options.public_dir = args.get_or("--public-dir", (program_dir() / "public").string());
  if (args.has("--updates-dir")) options.updates_dir = args.get("--updates-dir");
  if (args.has("--access-log")) options.access_log = args.get("--access-log");
  if (args.has("--token-lifetime")) {
    // From one second to 31536000, which is 365 days of seconds.
    options.token_lifetime = parse_number("--token-lifetime", args.get("--token-lifetime"), 1, 31536000);
  }
  std::string default_port(kq::site::site_port.empty() ? "80" : kq::site::site_port);
  // The built-in default goes through the same check as --port, and 0 makes Site::bind take any
  // free port.
  int port = static_cast<int>(parse_number("--port", args.get_or("--port", default_port), 0, 65535));
  std::string host = args.get_or("--bind", "127.0.0.1");
  if (host.empty()) throw UsageError{"--bind needs an address"};

  // Checked before Site is built, so a wrong folder is a usage error and not a start-up failure.
  for (const auto& [name, dir] : {std::pair{"--web-root", options.web_root},
                                  std::pair{"--public-dir", options.public_dir}}) {
    if (!fs::is_directory(dir)) throw UsageError{std::string(name) + " " + dir.string() + " is not a folder"};
  }
  if (options.access_log) {
    // Made absolute so that a bare file name checks the working directory; only the folder must
    // exist, not the file.
    fs::path folder = fs::absolute(*options.access_log).parent_path();
    if (!fs::is_directory(folder)) {
      throw UsageError{"--access-log " + options.access_log->string() + ": no folder " + folder.string()};
    }
  }
  if (options.updates_dir && !fs::is_directory(*options.updates_dir)) {
    throw UsageError{"--updates-dir " + options.updates_dir->string() + " is not a folder"};
  }

  // SIGINT and SIGTERM go to one waiting thread, which stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before Site starts any thread, so every later thread inherits the mask, and the two
  // signals wait for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the client closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  kq::site::Site site(options);
  int bound = 0;
  try {
    // A failed bind ends with exit 1 and no usage text, and Site's destructor still stops and
    // joins its sweeper.
    bound = site.bind(host, port);
  } catch (const std::exception& e) {
    std::cerr << "kq-site: " << e.what() << "\n";
    return 1;
  }
  // Captures site by reference, which holds because the thread is joined before serve returns.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    site.stop();
  });
  // Prints the bound port, so with --port 0 it shows the port actually chosen.
  std::cout << "listening on " << kq::site::origin_of(host, bound) << std::endl;
  site.run();
  // Wake the waiter if the server ended on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

int add_user(int argc, char** argv) {
  Args args = parse(argc, argv, {"--data-dir", "--email", "--password", "--name"},
                    {"--unverified"}, {"--data-dir", "--email", "--password"});
  // Normalized before it is checked and stored, while the error message quotes the address as
  // typed.
  std::string email = kq::site::normalize_email(args.get("--email"));
  if (!kq::site::valid_email(email)) {
    throw UsageError{"--email \"" + args.get("--email") + "\" is not an e-mail address"};
  }
  const std::string& password = args.get("--password");
  if (password.size() < kq::site::min_password_length) {
    throw UsageError{"--password must have at least " + std::to_string(kq::site::min_password_length) +
                     " characters"};
  }
  fs::path data_dir = args.get("--data-dir");
  // Lets the first add-user create a new data folder.
  fs::create_directories(data_dir);
  kq::site::AuthStore store(data_dir / "site.db", kq::site::system_seconds, 3600);
  // The account is verified unless --unverified is given, and the return value tells a new account
  // from an updated one.
  bool created = store.add_user(email, password, !args.flags.count("--unverified"),
                                args.get_or("--name", ""));
  std::cout << (created ? "created account " : "updated account ") << email << std::endl;
  return 0;
}

// The node a call made, or the refusal as a usage error.
template <class T>
T accepted(kq::site::DriveResult<T>&& result) {
  // Any refusal from DriveStore ends add-file as a usage error with its own message.
  if (auto* failure = std::get_if<kq::site::DriveFailure>(&result)) throw UsageError{failure->message};
  return std::get<T>(std::move(result));
}

// Puts a file into a user's Drive, making the folders on its way that do not exist yet.
int add_file(int argc, char** argv) {
  Args args = parse(argc, argv, {"--data-dir", "--email", "--file", "--folder", "--name", "--mime"}, {},
                    {"--data-dir", "--email", "--file"});
  fs::path data_dir = args.get("--data-dir");
  fs::path file = args.get("--file");
  // Opened first, so an unreadable file is refused before any database is opened.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError{"--file " + file.string() + " cannot be read"};
  kq::site::AuthStore accounts(data_dir / "site.db", kq::site::system_seconds, 3600);
  std::string email = kq::site::normalize_email(args.get("--email"));
  std::optional<std::string> user;
  // The typed address is normalized as add-user does; if several accounts matched, the last one
  // would win.
  for (const auto& u : accounts.users()) {
    if (u.email == email) user = u.id;
  }
  if (!user) throw UsageError{"no account " + email + ": add it with add-user first"};

  // Uses the default drive quota, the same that serve takes when nothing overrides it.
  kq::site::DriveStore drive(kq::site::DriveOptions{data_dir / "drive", data_dir / "site.db",
                                                    kq::site::SiteOptions{}.drive_quota});
  std::optional<std::string> parent;
  std::string shown;
  std::string folders = args.get_or("--folder", "");
  // Splits at '/' and skips empty pieces, so "/A//B/" walks A then B like "A/B". Each level reuses
  // an existing folder of that name or makes one.
  for (std::size_t start = 0; start < folders.size();) {
    // find returns npos for the last piece, and min turns that into the end of the text.
    std::size_t end = std::min(folders.find('/', start), folders.size());
    std::string name = folders.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    std::optional<std::string> found;
    for (const auto& n : accepted(drive.list(*user, parent)).items) {
      if (n.folder && n.name == name) found = n.id;
    }
    parent = found ? *found : accepted(drive.make_folder(*user, name, parent)).id;
    shown += "/" + name;
  }

  // The size comes from the file system, and the loop reads exactly that many bytes.
  std::int64_t size = static_cast<std::int64_t>(fs::file_size(file));
  std::optional<std::string> mime;
  if (args.has("--mime") && !args.get("--mime").empty()) mime = args.get("--mime");
  std::string name = args.get_or("--name", file.filename().string());
  auto ticket = accepted(drive.create_upload(*user, {parent, name, size, mime}));
  std::string piece;
  // Runs at least once, so an empty file still sends one empty chunk. With chunk_bytes 4 and size
  // 10, n takes 0, 1 and 2 with pieces of 4, 4 and 2, and the loop stops at n = 3 because 12 is
  // not below 10.
  for (std::int64_t n = 0; n == 0 || n * ticket.chunk_bytes < size; ++n) {
    piece.resize(static_cast<std::size_t>(std::min(ticket.chunk_bytes, size - n * ticket.chunk_bytes)));
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // A file that shrank is refused here, while one that grew sends only its first size bytes.
    if (in.gcount() != static_cast<std::streamsize>(piece.size())) throw UsageError{"--file changed while read"};
    accepted(drive.put_chunk(*user, ticket.id, n, piece));
  }
  auto node = accepted(drive.commit_upload(*user, ticket.id, std::nullopt));
  // shown is empty when no folder was given, so the line reads "/name".
  std::cout << "added " << shown << "/" << node.name << " (" << node.size << " bytes) for " << email << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Anything other than the three commands or the help words ends in a usage error and exit
    // status 2.
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve") return serve(argc, argv);
    if (command == "add-user") return add_user(argc, argv);
    if (command == "add-file") return add_file(argc, argv);
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << usage;
      return 0;
    }
    throw UsageError{command.empty() ? "no command given" : "unknown command " + command};
  } catch (const UsageError& e) {
    std::cerr << "kq-site: " << e.message << "\n" << usage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kq-site: " << e.what() << "\n";
    return 1;
  }
}
