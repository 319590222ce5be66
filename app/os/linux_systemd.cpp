// systemd back end of the unit manager: the manager's D-Bus interface for loading, starting,
// stopping and reading units, systemctl for enablement (it works on an offline tree as well).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "app/os/unit_manager.h"

extern char** environ;

namespace tessary::app::os {
namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";

// One bus call's error: the bus's own message and name, under the call's name.
Error bus_error(std::string_view call, const sd_bus_error& e, int r) {
  if (e.name != nullptr)
    return Error(fmt::format("{} ({})", e.message ? e.message : "", e.name)).context(std::string(call));
  return Error::os(call, -r);
}

// One connection to the system bus, kept between calls: a console without a running service
// asks for the unit's state twice a second, and a new connection each time costs the bus's
// authentication and greeting on both sides. Reopened when the bus went away.
class Bus {
 public:
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    close();
    sd_bus_error_free(&err_);
  }

  Status open() {
    if (bus_ && sd_bus_is_open(bus_) > 0) {
      // Nothing here listens for anything: drop what arrived unasked (the bus's greeting). That
      // may be where the connection is found broken.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (sd_bus_is_open(bus_) > 0) return {};
    }
    close();
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      bus_ = nullptr;
      return fail(Error::os("connect to the system bus", -r));
    }
    return {};
  }
  void close() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  // Whether the connection broke (the bus restarted, say), so that a failed call may be tried
  // once more on a new one; an error the manager answered leaves it open.
  bool lost() const { return bus_ != nullptr && sd_bus_is_open(bus_) <= 0; }

  sd_bus* get() { return bus_; }
  sd_bus_error* err() {
    sd_bus_error_free(&err_);
    err_ = SD_BUS_ERROR_NULL;
    return &err_;
  }
  Error error(std::string_view call, int r) const { return bus_error(call, err_, r); }

 private:
  sd_bus* bus_ = nullptr;
  sd_bus_error err_ = SD_BUS_ERROR_NULL;
};

class Message {
 public:
  ~Message() {
    if (m_) sd_bus_message_unref(m_);
  }
  sd_bus_message** out() { return &m_; }
  sd_bus_message* get() { return m_; }

 private:
  sd_bus_message* m_ = nullptr;
};

// The unit's object path and whether the manager found a unit file for it.
struct Loaded {
  std::string path;
  bool found = false;
};

Result<Loaded> load(Bus& bus, std::string_view unit) {
  Message reply;
  std::string name(unit);
  int r = sd_bus_call_method(bus.get(), kManagerName, kManagerPath, kManagerIface, "LoadUnit", bus.err(), reply.out(),
                             "s", name.c_str());
  if (r < 0) return fail(bus.error("LoadUnit", r));
  const char* path = nullptr;
  if ((r = sd_bus_message_read(reply.get(), "o", &path)) < 0) return fail(Error::os("LoadUnit", -r));
  Loaded out{path, false};
  char* state = nullptr;
  r = sd_bus_get_property_string(bus.get(), kManagerName, path, kUnitIface, "LoadState", bus.err(), &state);
  if (r < 0) return fail(bus.error("LoadState", r));
  // "not-found" has no file behind it; a unit marked for removal ("masked") can't run either.
  out.found = std::string_view(state) != "not-found" && std::string_view(state) != "masked";
  std::free(state);
  return out;
}

Status job(Bus& bus, std::string_view call, std::string_view unit) {
  Message reply;
  std::string name(unit);
  int r = sd_bus_call_method(bus.get(), kManagerName, kManagerPath, kManagerIface, std::string(call).c_str(), bus.err(),
                             reply.out(), "ss", name.c_str(), "replace");
  if (r < 0) return fail(bus.error(call, r));
  return {};
}

Result<std::optional<std::string>> active_state(Bus& bus, std::string_view unit) {
  auto loaded = load(bus, unit);
  if (!loaded) return fail(loaded.error());
  if (!loaded->found) return std::optional<std::string>();
  char* state = nullptr;
  int r = sd_bus_get_property_string(bus.get(), kManagerName, loaded->path.c_str(), kUnitIface, "ActiveState",
                                     bus.err(), &state);
  if (r < 0) return fail(bus.error("ActiveState", r));
  std::string out = state;
  std::free(state);
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> first_exec_start(Bus& bus, std::string_view unit) {
  auto loaded = load(bus, unit);
  if (!loaded) return fail(loaded.error());
  if (!loaded->found) return std::optional<std::string>();
  Message reply;
  int r = sd_bus_get_property(bus.get(), kManagerName, loaded->path.c_str(), kServiceIface, "ExecStart", bus.err(),
                              reply.out(), "a(sasbttttuii)");
  if (r < 0) return fail(bus.error("ExecStart", r));
  // Each entry: program, argv, ignore-failure flag, four timestamps, pid, exit code, status.
  if ((r = sd_bus_message_enter_container(reply.get(), 'a', "(sasbttttuii)")) < 0) return fail(Error::os("ExecStart", -r));
  if ((r = sd_bus_message_enter_container(reply.get(), 'r', "sasbttttuii")) <= 0) {
    if (r < 0) return fail(Error::os("ExecStart", -r));
    return std::optional<std::string>();
  }
  const char* program = nullptr;
  if ((r = sd_bus_message_read(reply.get(), "s", &program)) < 0) return fail(Error::os("ExecStart", -r));
  return std::optional<std::string>(program);
}

Status reload_units(Bus& bus) {
  Message reply;
  int r = sd_bus_call_method(bus.get(), kManagerName, kManagerPath, kManagerIface, "Reload", bus.err(), reply.out(), "");
  if (r < 0) return fail(bus.error("Reload", r));
  return {};
}

class SystemdUnits final : public UnitManager {
 public:
  explicit SystemdUnits(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::optional<std::string>> unit_state(std::string_view unit) override {
    return on_bus("LoadUnit", [&](Bus& bus) { return active_state(bus, unit); });
  }
  Status start_unit(std::string_view unit) override {
    return on_bus("StartUnit", [&](Bus& bus) { return job(bus, "StartUnit", unit); });
  }
  Status stop_unit(std::string_view unit) override {
    return on_bus("StopUnit", [&](Bus& bus) { return job(bus, "StopUnit", unit); });
  }
  Status reload() override { return on_bus("Reload", reload_units); }
  Result<std::optional<std::string>> exec_start(std::string_view unit) override {
    return on_bus("LoadUnit", [&](Bus& bus) { return first_exec_start(bus, unit); });
  }

  Status set_enabled(std::string_view unit, bool on) override {
    std::vector<std::string> args = {"systemctl", "--quiet", "--no-reload"};
    if (root_ != "/") args.push_back("--root=" + root_.string());
    args.emplace_back(on ? "enable" : "disable");
    args.emplace_back(unit);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string call = fmt::format("systemctl {}", on ? "enable" : "disable");
    pid_t pid = 0;
    // This process ignores SIGPIPE; the tool starts with the usual disposition.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    int e = ::posix_spawnp(&pid, "systemctl", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (e != 0) return fail(Error::os(call, e));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(Error::os(call, errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return failf("{}: exit code {}", call, WEXITSTATUS(status));
    return failf("{}: ended by signal {}", call, WTERMSIG(status));
  }

 private:
  // Runs one exchange on the kept connection, on a new one when it broke meanwhile.
  template <class F>
  auto on_bus(std::string_view call, F&& exchange) -> decltype(exchange(std::declval<Bus&>())) {
    std::lock_guard lk(mu_);
    for (int attempt = 0;; ++attempt) {
      if (auto s = bus_.open(); !s) return fail(std::move(s.error()).context(std::string(call)));
      auto r = exchange(bus_);
      if (r || !bus_.lost() || attempt > 0) return r;
    }
  }

  std::filesystem::path root_;
  std::mutex mu_;  // the connection serves one exchange at a time
  Bus bus_;
};

}  // namespace

std::unique_ptr<UnitManager> systemd_unit_manager(std::filesystem::path root) {
  return std::make_unique<SystemdUnits>(std::move(root));
}

}  // namespace tessary::app::os
