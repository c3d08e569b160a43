// kestrune-demo: installs the demo release from a local fake store with the
// headless driver, showing a live progress bar and a final summary; or, with
// --window, opens the desktop program's window against the same store.
//
//   kestrune-demo DEST [--work DIR] [--seed N] [--rate-limit BYTES_PER_SECOND]
//                      [--window PROGRAM]
//
// It starts `fake-store --demo` on 127.0.0.1 and `kestrune-cmd` (both taken
// from this program's own directory), asks the driver for the saved
// installation, checks DEST with a preflight, and installs the release into
// DEST. Everything of its own stays under the work directory: the driver's
// data directory (its LOCALAPPDATA), the store's CA, manifest key and request
// statistics, and the driver's diagnostic lines. The release's identifiers
// follow from the seed, so a later run with the same seed finds what an
// earlier run left: a run interrupted with Ctrl-C resumes, and a finished
// installation is found complete.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "support/processes.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kestrune::testing;
using Clock = std::chrono::steady_clock;

// Set once and never cleared. The main thread polls it after the store has started, and inside the
// waiting loops of call() and run_window(), so a new loop that waits has to look at it as well.
std::atomic<bool> interrupted{false};

// The handler does nothing but store the flag, because printing, locking and waiting for children
// are not allowed in a signal handler. interrupted_exit() does that work later on the main thread.
void on_interrupt(int) { interrupted = true; }

// The seed and the rate limit stay text, since they are handed on as arguments and fake-store
// parses them. An empty rate_limit means the option is not passed on, and an empty work directory
// is filled in by main().
struct Options {
  std::string destination;
  fs::path work;
  std::string seed = "7";
  std::string rate_limit;
  std::string window;  // the window program (its development build); empty: headless
};

// std::exit skips the destructors of local objects. The callers here, parse() and own_directory(),
// run before a child process exists, so nothing is left behind.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr
      << "kestrune-demo: " << problem << "\n"
      << "usage: kestrune-demo DEST [--work DIR] [--seed N] [--rate-limit BYTES_PER_SECOND] [--window PROGRAM]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read an option's value as an option or as the destination.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--work") {
      o.work = value();
    } else if (arg == "--seed") {
      o.seed = value();
    } else if (arg == "--rate-limit") {
      o.rate_limit = value();
    } else if (arg == "--window") {
      // The first argument without a leading "--" is the destination; a second one falls through
      // to the unknown option message.
      o.window = value();
    } else if (!arg.starts_with("--") && o.destination.empty()) {
      o.destination = arg;
    } else {
      usage("unknown option " + arg);
    }
  }
  if (o.destination.empty()) usage("no destination folder given");
  return o;
}

fs::path own_directory() {
  std::error_code ec;
  // The link names the running executable itself, so the sibling programs are found whatever the
  // current directory or PATH is.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) usage("cannot find this program's own directory");
  return self.parent_path();
}

std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three. For 1234567 that is
    // at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The test i > 0 keeps 123456 from
    // starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string bytes_text(std::uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(n);
  std::size_t unit = 0;
  // Stops at the last unit, so 2048 TiB stays "2048.0 TiB" and units is not read past its end.
  // 1536 becomes "1.5 KiB", while plain bytes are printed from the integer, without a fraction.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// The progress line: one line redrawn in place on a terminal, a line per
// stage and per tenth of the bytes otherwise.
class ProgressView {
 public:
  explicit ProgressView(bool terminal) : terminal_(terminal) {}

  // Takes in one event from call(). The counters and samples are brought up to date first, then
  // the view decides whether this event is worth any output.
  void update(const json& payload) {
    const std::string stage = payload.value("stage", "");
    const std::string step = payload.value("step", "");
    total_ = payload.value("totalBytes", std::uint64_t{0});
    // Download events come from several workers; their counts may arrive
    // out of order.
    received_ = std::max(received_, payload.value("receivedBytes", std::uint64_t{0}));
    // The count at this step is what the job already had before it downloads. If the step never
    // comes, the optional stays empty, and that is how transferred() knows that nothing was
    // fetched.
    if (step == "authorize") resumed_from_ = received_;
    const auto now = Clock::now();
    // The samples form a sliding window of about two seconds for the rate. Two are kept however
    // old they are, since a rate needs a pair.
    samples_.emplace_back(now, received_);
    while (samples_.size() > 2 && now - samples_.front().first > std::chrono::seconds(2)) samples_.pop_front();
    // Has to be worked out before step_ is overwritten below, otherwise no change of step would
    // ever be seen.
    const bool changed = step != step_;
    stage_ = stage;
    step_ = step;
    if (terminal_) {
      // Redraws at most about ten times a second, but a new step is shown at once. finish() draws
      // the last state, which this limit may have held back.
      if (changed || now - drawn_ >= std::chrono::milliseconds(100)) draw(now);
    } else {
      // Whole tenths by integer division: 350 of 1000 bytes gives 3, and within the same step the
      // next line comes at 400. A jump over several tenths prints a single line.
      const std::uint64_t tenth = total_ == 0 ? 10 : received_ * 10 / total_;
      if (changed || tenth > printed_tenth_) {
        printed_tenth_ = tenth;
        std::cout << "  " << label() << "  " << bytes_text(shown()) << " / " << bytes_text(total_) << "\n";
      }
    }
  }

  void finish() {
    // Without any event step_ is empty and there is no bar to close. Otherwise the newline moves
    // off the redrawn line, so later output does not land on it.
    if (terminal_ && !step_.empty()) {
      draw(Clock::now());
      std::cout << "\n";
    }
    std::cout.flush();
  }

  // The bytes the job started from (verified or on disk already); none when
  // the job transferred nothing (the recovery road).
  std::uint64_t resumed_or_zero() const { return resumed_from_.value_or(0); }
  // Tells a job that began from zero bytes apart from one that transferred nothing, which
  // resumed_or_zero() alone cannot; run() chooses its closing summary by it.
  bool transferred() const { return resumed_from_.has_value(); }

 private:
  std::string label() const {
    if (step_ == "download") return "downloading";
    if (step_ == "verify") return "verified";
    if (step_ == "finalize") return "committing into place";
    return stage_ + " (" + step_ + ")";
  }

  // The job counts objects the store had verified but that are missing here
  // (another destination of the same session) once more, so its count can
  // pass the total; the view stops at the total.
  std::uint64_t shown() const { return total_ == 0 ? received_ : std::min(received_, total_); }

  void draw(Clock::time_point now) {
    drawn_ = now;
    constexpr int kWidth = 30;
    // Kept between 0 and 1, also for an unknown total or a count past it, so filled stays within 0
    // to 30 and the subtraction for the dots cannot go negative. A fraction of 0.5 gives 15 marks
    // and 15 dots.
    const double fraction = total_ == 0
                                ? 0.0
                                : std::min(1.0, static_cast<double>(received_) / static_cast<double>(total_));
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::string rate;
    if (step_ == "download" && samples_.size() >= 2) {
      const double span = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
      // Samples very close together would give a wild rate, so none is shown below 0.2 s. With 10
      // MiB gained over 2 s the rate reads 5.0 MiB/s, and 20 MiB still to come gives an ETA of
      // 0:04.
      if (span > 0.2) {
        const double per_second = static_cast<double>(samples_.back().second - samples_.front().second) / span;
        rate = "  " + bytes_text(static_cast<std::uint64_t>(per_second)) + "/s";
        // Guards the division by the rate and the unsigned subtraction below, which would wrap if
        // the count had passed the total.
        if (per_second > 0 && total_ > received_) {
          const auto left = static_cast<int>(static_cast<double>(total_ - received_) / per_second);
          char eta[32];
          std::snprintf(eta, sizeof eta, "  ETA %d:%02d", left / 60, left % 60);
          rate += eta;
        }
      }
    }
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100);
    // Goes back to the first column and erases the line, so a shorter text leaves no remains of a
    // longer one. There is no newline, hence the explicit flush.
    std::cout << "\r\033[K[" << bar << "] " << percent << "  " << bytes_text(shown()) << " / " << bytes_text(total_)
              << rate << "  " << label() << std::flush;
  }

  bool terminal_;
  std::string stage_;
  std::string step_;
  std::uint64_t received_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::uint64_t> resumed_from_;
  std::uint64_t printed_tenth_ = 0;
  Clock::time_point drawn_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// Holds the paths and child processes of one run. main() fills in options before calling run(),
// which leaves early through fail() or interrupted_exit(). Both optionals are empty until their
// process has started, so either exit can be taken at any stage. The driver is declared after the
// store and is therefore destroyed before it.
struct Demo {
  Options options;
  fs::path bin = own_directory();
  fs::path data;
  fs::path store_dir;
  fs::path driver_log;
  std::optional<FakeStoreProcess> store;
  std::optional<DriverProcess> driver;

  // Closes the progress line before printing, kills the driver rather than asking it to finish,
  // and only then stops the store. 130 is the shell's convention for an end by SIGINT (128 + 2); a
  // SIGTERM comes through here too and gives the same code.
  int interrupted_exit(ProgressView* view) {
    if (view != nullptr) view->finish();
    std::cout << "\nInterrupted. What was delivered stays in place; run the same command again to resume.\n";
    if (driver) {
      driver->process().signal(SIGKILL);
      driver->process().wait(deadline_in(std::chrono::seconds(30)));
    }
    if (store) store->stop(deadline_in(std::chrono::seconds(30)));
    return 130;
  }

  // Returns the exit code for the caller to pass on. The driver is finished before the store is
  // stopped, so it does not lose its server while it is still closing down.
  int fail(const std::string& message) {
    std::cout << "\n" << message << "\nThe driver's diagnostic lines are in " << driver_log.string() << "\n";
    if (driver) driver->finish(deadline_in(std::chrono::seconds(60)));
    if (store) store->stop(deadline_in(std::chrono::seconds(60)));
    return 1;
  }

  // One command, waiting for its answer; none when interrupted.
  std::optional<json> call(int id, std::string_view command, const json& args, ProgressView* view) {
    // A driver that has gone is reported in the same shape as a refused command. Callers thus have
    // three cases: no value for an interruption, an "error" member, or an "ok" member.
    if (!driver->send(id, command, args)) return json{{"error", "the driver stopped"}};
    for (;;) {
      if (interrupted) return std::nullopt;
      // Waits in slices of 200 ms so that an interruption is noticed soon. The command itself has
      // no time limit: a quiet driver is waited for as long as its output stays open.
      auto line = driver->next_line(Clock::now() + std::chrono::milliseconds(200));
      if (!line) {
        // A Ctrl-C reaches the driver too; the flag may be seen only now.
        if (interrupted) return std::nullopt;
        if (driver->process().output_ended()) return json{{"error", "the driver stopped"}};
        continue;
      }
      // Events arrive between a command and its answer. They go to the view when there is one and
      // are dropped otherwise; a line with another id is skipped.
      if (line->contains("event")) {
        if (view != nullptr) view->update((*line)["payload"]);
        continue;
      }
      if (line->contains("id") && (*line)["id"] == id) return line;
    }
  }

  // The desktop window against the store, until it is closed.
  int run_window(const json& info, std::map<std::string, std::string> env, const std::string& dest) {
    // What a program on the desktop needs of the session it runs in.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "HOME", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "LANG"}) {
      // A variable that is not set is left out, not passed on as empty. One that is set replaces
      // an entry of the same name.
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    ChildProcess::Options window;
    window.argv = {options.window};
    for (const auto& arg : driver_arguments(info)) window.argv.push_back(arg);
    window.environment = std::move(env);
    window.stderr_path = driver_log.string();
    auto opened = ChildProcess::start(window);
    if (!opened) return fail("The window did not open: " + opened.error());
    std::cout << "The Kestrune Downloader window is open; choose " << dest
              << " as the folder to install into. Close the window to end the demo.\n"
              << std::flush;
    std::optional<int> code;
    while (!code) {
      if (interrupted) {
        // The window is a local of this function, unknown to interrupted_exit(), so it is ended
        // here first. That call then stops the store.
        opened->signal(SIGTERM);
        opened->wait(deadline_in(std::chrono::seconds(30)));
        return interrupted_exit(nullptr);
      }
      // No value means the window is still open after this slice, and the loop goes round to check
      // the flag again.
      code = opened->wait(Clock::now() + std::chrono::milliseconds(200));
    }
    store->stop(deadline_in(std::chrono::seconds(60)));
    store.reset();
    std::cout << "The window closed (exit code " << *code << ").\n"
              << "  Data directory: " << (data / "Kestrune" / "Downloader").string() << " (state.sqlite)\n"
              << "  Store files:    " << store_dir.string() << "\n"
              << "  Diagnostics:    " << driver_log.string() << "\n";
    return *code == 0 ? 0 : 1;
  }

  int run() {
    // The path is made absolute and tidied as text, without resolving symbolic links, and loses
    // its trailing slashes below: /games/../apps/ becomes /apps. The saved record's destination is
    // later compared with this string, so its spelling matters.
    const fs::path destination = fs::absolute(options.destination).lexically_normal();
    std::string dest = destination.string();
    while (dest.size() > 1 && dest.ends_with('/')) dest.pop_back();
    const fs::path work = fs::absolute(options.work).lexically_normal();
    data = work / "data";
    store_dir = work / "store";
    driver_log = work / "driver.log";
    const fs::path tmp = work / "tmp";
    for (const auto& dir : {data, store_dir, tmp}) fs::create_directories(dir);
    fs::remove(driver_log);

    std::cout << "Kestrune Downloader demo: installing the demo release into " << dest
              << (options.window.empty() ? "" : ", from the window") << "\n";
    // A folder picker hands over a folder that exists; on the command line
    // the folder it is meant to go into is made here.
    std::error_code made;
    // The error is not examined and does not end the run; a headless run that needs this folder
    // hears about the destination from the preflight.
    fs::create_directories(destination.parent_path(), made);
    std::cout << "Starting the fake store on 127.0.0.1 (generating the demo release)...\n" << std::flush;
    // The seed gives the store the same ids on each run and the state file brings back the
    // sessions recorded under them. Resuming across runs needs both.
    std::vector<std::string> store_args{"--demo",
                                        "--seed",
                                        options.seed,
                                        "--ca-out",
                                        (store_dir / "ca.pem").string(),
                                        "--key-out",
                                        (store_dir / "manifest-key.pem").string(),
                                        "--stats-out",
                                        (store_dir / "stats.json").string(),
                                        "--state-file",
                                        (store_dir / "sessions.json").string()};
    if (!options.rate_limit.empty()) {
      store_args.push_back("--rate-limit");
      store_args.push_back(options.rate_limit);
    }
    // The store prints its information line only after it has generated and published the release,
    // hence the long deadline.
    auto started = FakeStoreProcess::start((bin / "fake-store").string(), store_args,
                                           (store_dir / "store.log").string(),
                                           deadline_in(std::chrono::seconds(600)));
    // Looked at before the start result: Ctrl-C on a terminal reaches the store as well, and its
    // early end would otherwise be reported as a failed start.
    if (interrupted) return interrupted_exit(nullptr);
    if (!started) return fail("The fake store did not start: " + started.error());
    store.emplace(std::move(*started));
    const json& info = store->info();
    // Both counts are copied here because the closing summary still needs them after the store
    // object is gone.
    const std::uint64_t files = info.value("files", std::uint64_t{0});
    const std::uint64_t objects = info.value("objects", std::uint64_t{0});
    // Files beyond the number of objects are those that share contents: 120 files over 100 objects
    // make 20. The min() keeps the unsigned difference from wrapping below zero.
    std::cout << "  release " << info.value("releaseId", "") << ": " << grouped(files) << " files, "
              << grouped(objects) << " storage objects, " << bytes_text(info.value("totalBytes", std::uint64_t{0}))
              << " (" << grouped(files - std::min(files, objects)) << " paths share an object)\n";

    auto env = driver_environment(info, data.string());
    env["TMPDIR"] = tmp.string();
    if (!options.window.empty()) return run_window(info, env, dest);
    auto spawned = DriverProcess::start((bin / "kestrune-cmd").string(), driver_arguments(info), env,
                                        driver_log.string());
    if (!spawned) return fail("The driver did not start: " + spawned.error());
    driver.emplace(std::move(*spawned));

    auto saved = call(1, "downloader_installation_state", json::object(), nullptr);
    if (!saved) return interrupted_exit(nullptr);
    if (saved->contains("error")) return fail("The driver refused to start: " + saved->value("error", ""));
    const json record = (*saved)["ok"];
    // is_object() comes first because value() throws on anything else, and the record is null when
    // nothing is saved. A record still TRANSFERRING, or one for another folder, does not count as
    // installed and takes the preflight road.
    const bool installed_here = record.is_object() && record.value("destination", "") == dest &&
                                record.value("status", "") != "TRANSFERRING";
    if (record.is_null()) {
      std::cout << "Saved installation: none\n";
    } else {
      std::cout << "Saved installation: " << record.value("status", "") << " at " << record.value("destination", "")
                << "\n";
    }

    // Only the preflight depends on this choice. The start command below is sent either way, and
    // for an installed release its answer tells whether the store confirms it.
    if (installed_here) {
      std::cout << "Checking the installation in " << dest << " with the store...\n";
    } else {
      auto checked = call(2, "downloader_preflight_installation", json{{"destination", dest}}, nullptr);
      if (!checked) return interrupted_exit(nullptr);
      if (checked->contains("error")) {
        return fail("Preflight refused " + dest + ": " + checked->value("error", ""));
      }
      const json report = (*checked)["ok"];
      std::cout << "Preflight: " << report.value("state", "") << ", needs "
                << bytes_text(report.value("requiredBytes", std::uint64_t{0})) << " ("
                << bytes_text(report.value("reusableBytes", std::uint64_t{0})) << " already on disk), "
                << bytes_text(report.value("availableBytes", std::uint64_t{0})) << " free on a "
                << report.value("filesystem", "") << "-class volume\n";
    }

    ProgressView view(isatty(STDOUT_FILENO) == 1);
    const auto began = Clock::now();
    // The one command given a view, so its events drive the progress output. On both outcomes the
    // view is finished before anything else is printed.
    auto answer = call(3, "downloader_start_download", json{{"destination", dest}}, &view);
    if (!answer) return interrupted_exit(&view);
    view.finish();
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    if (answer->contains("error")) return fail("The installation stopped: " + answer->value("error", ""));
    const json result = (*answer)["ok"];
    const std::string status = result.value("status", "");

    // The driver goes first, while the store can still answer it. The store is stopped next
    // because it writes its statistics only on stopping.
    driver->finish(deadline_in(std::chrono::seconds(60)));
    driver.reset();
    std::uint64_t sent = 0;
    if (store->stop(deadline_in(std::chrono::seconds(60)))) {
      std::error_code ec;
      if (fs::exists(store_dir / "stats.json", ec)) {
        std::ifstream in(store_dir / "stats.json");
        // Parsing without exceptions yields a value that is not an object when the text is
        // malformed, and the sum then stays 0. The counters belong to this store process, so they
        // cover this run alone.
        const json stats = json::parse(in, nullptr, false);
        if (stats.is_object()) {
          for (const auto& o : stats["objects"]) sent += o.value("bytesSent", std::uint64_t{0});
        }
      }
    }
    store.reset();

    std::cout << "\n";
    if (status == "COMPLETED") {
      std::cout << "Done: the store confirmed the installation (saved record CONFIRMED).\n";
    } else if (status == "INSTALLED_LOCAL") {
      std::cout << "Installed locally; the store has not confirmed it yet (saved record INSTALLED_LOCAL).\n";
    } else {
      std::cout << "Not finished: the store answered " << status << "; run the same command again.\n";
    }
    std::cout << "  Installed:      " << grouped(files) << " files (" << grouped(objects) << " storage objects, "
              << bytes_text(result.value("totalBytes", std::uint64_t{0})) << ") in " << dest << "\n";
    if (view.transferred()) {
      std::cout << "  This run:       " << bytes_text(sent) << " downloaded, " << bytes_text(view.resumed_or_zero())
                << " were already verified or on disk, " << seconds_text(elapsed) << "\n";
    } else {
      std::cout << "  This run:       the destination already held this release's committed installation; "
                << "nothing was downloaded (" << seconds_text(elapsed) << ")\n";
    }
    std::cout << "  Data directory: " << (data / "Kestrune" / "Downloader").string() << " (state.sqlite)\n"
              << "  Store files:    " << store_dir.string()
              << " (test CA, manifest key, the store's sessions, stats.json with its requests)\n"
              << "  Diagnostics:    " << driver_log.string() << "\n"
              << "Run the same command again: it finds the installation complete.\n";
    // An installation that is in place but not yet confirmed counts as success for the exit code
    // too.
    return status == "COMPLETED" || status == "INSTALLED_LOCAL" ? 0 : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Demo demo;
  demo.options = parse(argc, argv);
  // The default lies beside the programs and not in the current directory, so a repeated run finds
  // its earlier state from wherever it is started.
  if (demo.options.work.empty()) demo.options.work = demo.bin / "demo";
  // Installed before run() starts any child. A caught signal goes back to its default action on
  // exec, so the children do not inherit this handler.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    // The file system calls in run() that take no error code throw. Catching here unwinds the
    // stack, so the destructors of demo's members still run when main returns.
    return demo.run();
  } catch (const std::exception& e) {
    std::cerr << "kestrune-demo: " << e.what() << "\n";
    return 1;
  }
}
