/*
 * Runs a private dbus-daemon for a test and answers questions about the names on it. The daemon's
 * address comes back through a pipe on its stdout, and has_owner later connects to that address.
 * When on-demand services are unwanted, a temporary configuration file is written first; its path
 * travels with the SessionBus until stop() unlinks it. Helper applies the same check-then-spawn
 * steps to other programs, with an environment the caller supplies.
 */
#include "tests/tray/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include <gio/gio.h>

#include "tests/fixtures/process.h"

namespace tessary::testing {

namespace {

// A session bus as the system's, less the directories of services it may start on demand.
constexpr char kNoServicesConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

std::expected<SessionBus, std::string> SessionBus::start(bool on_demand) {
  if (!on_path("dbus-daemon")) return std::unexpected("dbus-daemon isn't installed");
  std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
  std::string config;
  if (!on_demand) {
    char path[] = "/tmp/tessary-bus-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::unexpected("can't write the bus's configuration");
    const std::string_view text = kNoServicesConfig;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    config = path;
    if (!written) {
      unlink(path);
      return std::unexpected("can't write the bus's configuration");
    }
    // Takes the place of "--session", so the daemon reads this file, which names no service
    // directories, instead of the standard session configuration.
    argv[1] = "--config-file=" + config;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (!config.empty()) unlink(config.c_str());
    return std::unexpected("pipe failed");
  }
  Child bus = spawn(argv, {"PATH=/usr/bin:/bin"}, {.stdout_fd = fds[1]});
  // The parent must drop its copy of the write end: while it stays open, read() below would never
  // report end of file if the daemon exits early.
  close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in slices of 100 ms so the 10 second deadline is checked again even when the daemon
    // stays silent. The address may arrive in pieces, hence the loop until a newline.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    auto n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  auto nl = out.find('\n');
  if (nl == std::string::npos) {
    if (!config.empty()) unlink(config.c_str());
    return std::unexpected("dbus-daemon printed no address");
  }
  return SessionBus(std::move(bus), out.substr(0, nl), std::move(config));
}

void SessionBus::stop() {
  bus_.stop();
  if (!config_.empty()) unlink(config_.c_str());
  // An emptied path makes a second call, such as the destructor's after an explicit stop(), skip
  // the unlink.
  config_.clear();
}

bool SessionBus::has_owner(const std::string& name) const {
  GError* err = nullptr;
  // The message bus flag makes GDBus send the Hello call that a bus requires before it accepts
  // other calls.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  // Stays FALSE if the call fails or times out, so an error reads as "no owner".
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

// A zero limit returns false without asking once. The limit is checked only between probes, so a
// slow has_owner can overrun it.
bool SessionBus::wait_owner(const std::string& name, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_owner(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::expected<Helper, std::string> Helper::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The empty test comes first because argv[0] doesn't exist in an empty vector.
  if (argv.empty() || !on_path(argv[0])) return std::unexpected((argv.empty() ? "" : argv[0]) + " isn't installed");
  Child child = spawn(argv, env);
  if (!child) return std::unexpected("can't start " + argv[0]);
  return Helper(std::move(child));
}

}  // namespace tessary::testing
