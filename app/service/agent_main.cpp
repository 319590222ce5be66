#include "app/service/agent_main.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/config/config.h"
#include "app/config/console_store.h"
#include "app/config/devices.h"
#include "app/config/settings.h"
#include "app/config/watcher.h"
#include "app/config/host_identity.h"
#include "app/host/session.h"
#include "app/host/host.h"
#include "app/os/console_session.h"
#include "app/os/console_user.h"
#include "app/service/pipe_protocol.h"
#include "app/service/pipe_server.h"
#include "app/service/pipe_socket.h"
#include "base/pidfd.h"
#include "link/files/received.h"
#include "link/host/files/threads.h"
#include "app/service/service_control.h"
#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"

namespace tessary::app::service {

namespace {

// An unsigned decimal of at most `max`: an optional leading "+", then digits only.
std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The value after the first occurrence of `name`; nullopt when it is missing or malformed.
std::optional<std::uint64_t> first_value(std::span<const std::string> args, std::string_view name, std::uint64_t max) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 == args.size()) return std::nullopt;
    return number(args[i + 1], max);
  }
  return std::nullopt;
}

// A --stop-event that isn't an eventfd we inherited names nothing of ours: ignored.
int inherited_eventfd(std::optional<std::uint64_t> fd) {
  if (!fd || *fd < 3 || *fd > 65535) return -1;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(*fd), ec);
  if (ec || target.string() != "anon_inode:[eventfd]") return -1;
  return static_cast<int>(*fd);
}

// The descriptors handed over by name in LISTEN_FDS / LISTEN_FDNAMES (from 3 on).
int listened(std::string_view name) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const char* names = std::getenv("LISTEN_FDNAMES");
  if (!pid || !count || !names || number(pid, UINT32_MAX) != static_cast<std::uint64_t>(::getpid())) return -1;
  auto n = number(count, 1024);
  if (!n) return -1;
  std::string_view all(names);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto colon = all.find(':');
    if (all.substr(0, colon) == name) return static_cast<int>(3 + i);
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return -1;
}

// Uploads that a host killed mid-transfer left half-written in the console user's upload
// folder: swept under that user's file rights, off the start's path (the folder may be slow).
void sweep_killed_uploads() {
  const auto started = std::filesystem::file_time_type::clock::now();
  auto user = os::console_user_source()->console_user();
  link::FileRights rights = link::file_rights_for(user ? std::optional<unsigned>(user->uid) : std::nullopt);
  if (rights.kind == link::FileRights::Kind::Nobody) return;
  std::filesystem::path folder = config::list_places().product_folder;
  std::thread([rights = std::move(rights), folder = std::move(folder), started] {
    if (rights.kind == link::FileRights::Kind::User && !link::take_file_rights(rights.user)) return;
    std::size_t n = link::sweep_stale_temp_files(folder, started, link::process_exists);
    if (n > 0) TLOG_INFO(kAgentLog, "removed {} unfinished upload(s) of an earlier host", n);
  }).detach();
}

}  // namespace

int agent_main(std::span<const std::string> args) {
  // One agent per machine: the lock the service handed over, else the run directory's own.
  int lock = listened("host-lock");
  if (lock < 0) {
    std::string path = std::string(kDefaultRunDir) + "/host.lock";
    Status opened = ensure_run_dir(kDefaultRunDir);
    if (opened) {
      lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock < 0) opened = fail(Error::os("open", errno));
    }
    if (!opened) {
      TLOG_WARN(kAgentLog, "can't open the host lock {}: {}", path, opened.error());
      return 1;
    }
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      TLOG_WARN(kAgentLog, "another Tessary host is already running");
    } else {
      TLOG_WARN(kAgentLog, "can't lock the host lock: {}", Error::os_code(errno));
    }
    return 1;
  }

  // The first occurrence of each counts; anything malformed is no handle to wait on.
  int stop = inherited_eventfd(first_value(args, "--stop-event", UINT64_MAX));
  int parent = -1;
  if (auto pid = first_value(args, "--parent", UINT32_MAX)) {
    parent = pidfd_open(static_cast<pid_t>(*pid));
    if (parent < 0) {
      TLOG_WARN(kAgentLog, "the service process is gone ({}), exiting", Error::os_code(errno));
      return 1;
    }
  }
  TLOG_INFO(kAgentLog, "host started", log::field("version", std::string(host::kHostVersion)));

  // Only the service starts an agent: this is the installed copy, with the machine's config.toml.
  use_machine_config();
  if (auto s = config::write_default_config(); !s) TLOG_WARN(kAgentLog, "can't create config.toml: {}", s.error());
  // A deleted config.toml comes back with the host's identity, pairings and devices.
  config::watch_config();
  // The service gave the pipe's socket file to the console user: that user's trays are ours,
  // and the files that controllers send or fetch are that user's (their folders, their rights).
  int listener = listened("pipe");
  std::optional<uid_t> session_uid;
  std::optional<std::string> session_class;
  if (listener >= 0) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    struct stat st {};
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sun_path[0] != '\0' &&
        ::lstat(addr.sun_path, &st) == 0) {
      session_uid = st.st_uid;
      // The socket is named after its session: a sign-in screen's account is nobody's to act for.
      std::string_view name(addr.sun_path);
      name.remove_prefix(name.rfind('-') + 1);
      if (auto id = number(name, UINT32_MAX)) session_class = os::session_class(static_cast<std::uint32_t>(*id));
    }
  }
  os::set_console_user_source(os::console_user_of_session(session_uid, session_class));
  sweep_killed_uploads();

  // The host's handlers are short, and with work shared between the workers each event of an
  // idle session woke both (about 70 wake-ups a second against 20 kept local). The second
  // worker still takes what capture, encoding, sound and the blocking pool hand over while the
  // first one is busy.
  rt::Runtime rt({.workers = 2, .keep_work_local = true});
  state::HostShared status;
  auto host = host::start_host(rt.executor(), status);

  rt::TaskSet tasks(rt.executor());
  if (listener < 0) {
    TLOG_WARN(kPipeLog, "the tray can't reach the host: {}", "the service handed over no pipe");
  } else {
    PipeServerInputs in;
    in.status = status;
    in.autostart = std::make_shared<rt::Watch<bool>>(config::config().autostart);
    in.session_uid = session_uid.value_or(0);
    in.actions.command = [tx = host.commands](link::host::HostCommand c) { (void)tx.try_send(c); };
    // The unit's enablement and everybody's start entry, then config.toml.
    in.actions.set_autostart = [](bool on) { return system_service_helpers().set_autostart_job(on); };
    // The desktop application protected the codes for its user and kept the other users'
    // entries: the list is stored as it came.
    in.actions.save_devices = [](const std::vector<config::Device>& list) { return config::write_devices(list); };
    in.actions.save_controller_key = [](const std::string& key) { return config::store_console_identity(key); };
    in.actions.new_pairing_code = [gate = host.gate] { gate->new_pairing_code(); };
    in.actions.forget_paired = [gate = host.gate] { gate->forget_all_paired(); };
    in.actions.answer = [gate = host.gate](std::uint64_t id, bool allow) { gate->gate_answer(id, allow); };
    tasks.spawn(pipe_server(listener, std::move(in)), "pipe server");
  }

  // Until the service asks us to stop or is gone itself.
  pollfd fds[2] = {{stop, POLLIN, 0}, {parent, POLLIN, 0}};
  while (stop >= 0 || parent >= 0) {
    if (::poll(fds, 2, -1) > 0) break;
    if (errno != EINTR) break;
  }
  if (stop < 0 && parent < 0) {
    // Nothing to wait for: started by hand, it hosts until killed.
    for (;;) ::pause();
  }
  TLOG_INFO(kAgentLog, "stopping the host");
  tasks.abort_all();
  host.runner.reset();
  // The only grace the host's tasks get before the process ends; nothing is joined.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rt.stop();
  if (stop >= 0) ::close(stop);
  if (parent >= 0) ::close(parent);
  return 0;
}

}  // namespace tessary::app::service
