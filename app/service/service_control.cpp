/*
 * Asks a unit manager about one systemd unit, starts, stops and enables it, and writes the files
 * that go with it. ServiceHelpers reaches the manager, clock, console session and process count
 * through its Env, so a caller can replace each of them; system_service_helpers supplies the real
 * manager and paths, and the constructor the remaining defaults. A unit's state passes through
 * state_of_unit before the stop loop or the probe judges it. Switching autostart runs from
 * set_autostart_job through apply_autostart to set_autostart, and a failed step ends the chain.
 */
#include "app/service/service_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/config/config.h"
#include "app/os/console_session.h"
#include "base/log.h"

namespace tessary::app::service {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPause = 200ms;
constexpr auto kStopWait = 20s;
constexpr auto kOthersWait = 8s;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Three outcomes that callers must keep apart: an error when the manager couldn't be asked, an
// empty optional when there is no such unit, and otherwise its active state as text.
Result<std::optional<std::string>> unit_state_of(os::UnitManager& units) { return units.unit_state(kUnitName); }

// systemd's ExecStart takes the program quoted; inside it a backslash and a quote are escaped,
// and % and $ would be read as specifiers and variables, so they are doubled.
std::string unit_quote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    // The character is added once here and once below, so /opt/50%$x becomes "/opt/50%%$$x" with
    // its quotes.
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// A desktop entry's Exec takes the program quoted, with ", `, $ and \ escaped inside the quotes;
// the value as a whole escapes its backslashes again, and % is a field code unless doubled.
std::string entry_quote(std::string_view path) {
  std::string arg = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  arg += '"';
  std::string out;
  // The second pass must run over the finished argument, since it also doubles the backslashes the
  // first one added: a $ becomes \$ and then \\$, and a single backslash ends up as four.
  for (char c : arg) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

Status write_machine_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::os("create_dir_all", ec.value()).context(path.parent_path().string()));
  fs::path tmp = path;
  tmp += ".tmp";
  // A leftover from an interrupted run would make the O_EXCL open below fail, so it goes first;
  // that there is none is the normal case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(Error::os("unlink", errno).context(tmp.string()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::os("open", errno).context(tmp.string()));
  Status st;
  // The mode given to open is cut by the process's umask (0077 would leave 0600), so it is set
  // again on the open file.
  if (::fchmod(fd, 0644) != 0) st = fail(Error::os("chmod", errno));
  // A write may take only part of the text, so the loop goes on with the rest; an interrupted call
  // is repeated, and any other error ends the loop through st.
  for (std::string_view rest = text; st && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = fail(Error::os("write", errno));
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. Until the rename, readers of the path see the old file whole.
  if (st && ::fsync(fd) != 0) st = fail(Error::os("fsync", errno));
  // The descriptor is closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && st) st = fail(Error::os("close", errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(Error::os("rename", errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(std::move(st.error()).context(path.string()));
  }
  return {};
}

// Because stat follows links, a symlink or a hard link to the same file matches, and so does a
// /proc/<pid>/exe link.
bool same_binary(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

HostServiceState state_of_unit(const std::optional<std::string>& active_state) {
  if (!active_state) return HostServiceState::Missing;
  const std::string& s = *active_state;
  if (s == "activating") return HostServiceState::Starting;
  if (s == "deactivating") return HostServiceState::Stopping;
  if (s == "inactive" || s == "failed") return HostServiceState::Stopped;
  // Whatever isn't named above counts as running, "active" and "reloading" among them.
  return HostServiceState::Running;
}

std::string unit_file_text(std::string_view executable) {
  std::string t;
  t += "# Tessary remote desktop host: lets this computer be controlled remotely, including the sign-in screen and UAC prompts.\n";
  t += "[Unit]\n";
  t += "Description=Corvantis - Assistência Remota\n";
  t += "After=systemd-logind.service network.target\n";
  t += "\n[Service]\n";
  // The service tells the manager when it runs and when it stops.
  t += "Type=notify\n";
  t += fmt::format("ExecStart={} --service\n", unit_quote(executable));
  // The service stops its agent itself; the manager only signals the main process first.
  t += "KillMode=mixed\n";
  // The pipe's sockets and the host lock live in /run/tessary, which everyone may search.
  t += "RuntimeDirectory=tessary\n";
  t += "RuntimeDirectoryMode=0755\n";
  // A clean exit or a stop through the manager isn't followed by a restart; a crash or an error
  // exit is, after the five seconds below.
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string autostart_entry_text(std::string_view executable) {
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=Corvantis\n";
  t += "Comment=Tessary remote desktop\n";
  t += fmt::format("Exec={}\n", entry_quote(executable));
  t += "Terminal=false\n";
  // Keeps the entry out of application menus; it is still started at sign-in.
  t += "NoDisplay=true\n";
  return t;
}

// The text goes through fmt, so each literal brace of the script is doubled and the lone {} takes
// the unit's name. For anything but start or stop of this unit from a local, active session the
// function returns nothing, which leaves the decision to polkit's other rules and defaults.
std::string polkit_rule_text() {
  return fmt::format(
      "// Lets the people at this computer start and stop the Tessary host service (the tray does it).\n"
      "polkit.addRule(function(action, subject) {{\n"
      "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "        action.lookup(\"unit\") == \"{}\" &&\n"
      "        (action.lookup(\"verb\") == \"start\" || action.lookup(\"verb\") == \"stop\") &&\n"
      "        subject.local && subject.active) {{\n"
      "        return polkit.Result.YES;\n"
      "    }}\n"
      "}});\n",
      kUnitName);
}

// Only empty functions get a default; units has none and must be set, as the methods dereference
// it. The process counter captures a copy of the path instead of this, so it stays valid when the
// helpers are copied or moved.
ServiceHelpers::ServiceHelpers(Env env) : env_(std::move(env)) {
  if (!env_.now) env_.now = [] { return Clock::now(); };
  if (!env_.sleep) env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!env_.console_session) env_.console_session = [] { return os::console_session_id(); };
  if (!env_.other_processes) env_.other_processes = [exe = env_.executable] { return count_other_processes(exe); };
}

Status ServiceHelpers::start_service() {
  // Asked first so that a missing unit gives the fixed kNotInstalled text instead of the manager's
  // own error.
  auto state = unit_state_of(*env_.units);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return fail(std::string(kNotInstalled));
  return env_.units->start_unit(kUnitName);
}

Status ServiceHelpers::stop_service_and_wait() {
  if (auto s = env_.units->stop_unit(kUnitName); !s) return s;
  // The time starts once the stop request has returned. The state is read before the deadline is
  // checked, so a unit that stops during the last pause still counts as success.
  const auto deadline = env_.now() + kStopWait;
  for (;;) {
    auto state = unit_state_of(*env_.units);
    if (!state) return fail(std::move(state.error()));
    // A unit that vanished meanwhile stands still as well.
    HostServiceState st = state_of_unit(*state);
    if (st == HostServiceState::Stopped || st == HostServiceState::Missing) return {};
    if (env_.now() >= deadline) return fail("the service didn't stop in time");
    env_.sleep(kPollPause);
  }
}

ServiceProbe ServiceHelpers::probe_service() {
  ServiceProbe p;
  auto state = unit_state_of(*env_.units);
  p.state = state ? state_of_unit(*state) : HostServiceState::Missing;
  p.console_session = env_.console_session();
  return p;
}

Status ServiceHelpers::set_autostart(bool on) {
  fs::path entry = env_.paths.autostart_entry();
  if (on) {
    if (auto s = write_machine_file(entry, autostart_entry_text(env_.executable)); !s)
      return fail(std::move(s.error()).context("can't write the Run key"));
    return {};
  }
  // An entry that is already gone is success, so switching off twice is harmless.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
    return fail(Error::os("unlink", errno).context(entry.string()).context("can't delete the Run key"));
  return {};
}

Status ServiceHelpers::apply_autostart(bool on) {
  auto state = unit_state_of(*env_.units);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return fail(std::string(kNotInstalled));
  // Enablement comes first: if it fails, the desktop entry stays as it was.
  if (auto s = env_.units->set_enabled(kUnitName, on); !s) return s;
  return set_autostart(on);
}

Status ServiceHelpers::set_autostart_job(bool on) {
  if (auto s = apply_autostart(on); !s) return s;
  // With no config path there is nothing to save the key in, and the change already made counts as
  // success. The key is written last, so a failed switch is never recorded.
  if (!config::config_path()) return {};
  return config::edit_config([on](config::TomlDocument& d) {
    config::set_autostart_key(d, on);
    return Status{};
  });
}

void ServiceHelpers::wait_for_other_processes() {
  const auto deadline = env_.now() + kOthersWait;
  for (;;) {
    // Counted before the deadline is checked, so there is at least one count; running out of time
    // only logs a warning, and the caller isn't told.
    std::size_t n = env_.other_processes();
    if (n == 0) return;
    if (env_.now() >= deadline) {
      TLOG_WARN(kHelperLog, "{} other Tessary process(es) are still running", n);
      return;
    }
    env_.sleep(kPollPause);
  }
}

bool ServiceHelpers::is_installed_copy() {
  auto exe = env_.units->exec_start(kUnitName);
  if (!exe) {
    TLOG_WARN(kHelperLog, "can't check the Tessary service: {}", exe.error());
    return false;
  }
  // No program known for the unit is an ordinary answer, so unlike the failures around it this
  // isn't logged.
  if (!*exe) return false;
  if (env_.executable.empty()) {
    TLOG_WARN(kHelperLog, "can't check the Tessary service: {}", "this program's own path is unknown");
    return false;
  }
  return same_binary(**exe, env_.executable);
}

fs::path machine_root() {
  const char* root = std::getenv("TESSARY_ROOT");
  // An empty TESSARY_ROOT counts as unset.
  return root && *root ? fs::path(root) : fs::path("/");
}

void use_machine_config() { config::set_machine_config_dir(MachinePaths{machine_root()}.config_dir()); }

ServiceHelpers system_service_helpers() {
  fs::path root = machine_root();
  ServiceHelpers::Env env;
  env.units = os::systemd_unit_manager(root);
  env.paths.root = root;
  env.executable = own_executable();
  return ServiceHelpers(std::move(env));
}

std::string own_executable() {
  std::error_code ec;
  // If the link can't be read the result is an empty string, which is_installed_copy and
  // count_other_processes both treat as an unknown path.
  std::string p = fs::read_symlink("/proc/self/exe", ec).string();
  if (p.ends_with(kDeletedSuffix)) p.resize(p.size() - kDeletedSuffix.size());
  return p;
}

std::size_t count_other_processes(const std::string& executable) {
  // With an unknown path nothing can be matched, so wait_for_other_processes returns at once.
  if (executable.empty()) return 0;
  // The kernel's name for a process image: the file's name, cut to 15 bytes.
  const std::string image_name = fs::path(executable).filename().string().substr(0, 15);
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  const pid_t self = ::getpid();
  std::size_t n = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only entries that are numbers throughout are processes: for "self" or "meminfo" the parse
    // stops at a letter and the entry is skipped.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    fs::path dir = fs::path("/proc") / e->d_name;
    // What the process runs, whatever it calls itself in its command line.
    std::error_code ec;
    std::string exe = fs::read_symlink(dir / "exe", ec).string();
    if (ec) {
      // Gone, or a kernel thread: nothing of ours.
      if (ec.value() == ENOENT || ec.value() == ESRCH) continue;
      // Another account's process we can't look into: by its image's name it may be ours, and
      // then it holds us up.
      std::ifstream comm(dir / "comm");
      // If the process ends before its name is read, this stays empty and doesn't match.
      std::string name;
      std::getline(comm, name);
      if (name == image_name) ++n;
      continue;
    }
    // An upgrade replaced the file under a running copy: that copy still counts.
    if (exe.ends_with(kDeletedSuffix)) {
      // Compared by path, because the deleted file's inode differs from that of the new file now
      // at the same path.
      if (exe.substr(0, exe.size() - kDeletedSuffix.size()) == executable) ++n;
      continue;
    }
    if (same_binary(dir / "exe", executable)) ++n;
  }
  ::closedir(proc);
  return n;
}

}  // namespace tessary::app::service
