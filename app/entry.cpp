/*
 * Turns the process's own command line into one mode and runs it to an exit code. run reads the
 * arguments; run_mode picks the mode and sets up its logging before it calls the matching entry.
 * The bodies arrive as a ModeEntries table, so a caller can drive the same choice with other
 * bodies and another dispatcher. Failures in the service, desktop and maintenance paths become
 * exit code 1 with a line on standard error.
 */
#include "app/entry.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/os/console_session.h"
#include "app/os/service_manager.h"
#include "app/service/agent_main.h"
#include "app/service/maintenance.h"
#include "app/service/pipe_socket.h"
#include "app/service/service_control.h"
#include "app/service/service_main.h"
#include "app/shell/module.h"
#include "base/allocator.h"
#include "base/log.h"

namespace tessary::app {
namespace {

// Loops because write may take only part of the line. An interrupted call is retried; any other
// error drops the rest.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The length leaves at most two strings to compare. Anything unmatched, such as --installs with
// its 10 bytes, ends in the desktop mode and is not an error.
Mode select_mode(std::span<const std::string> args) {
  if (args.empty()) return Mode::Desktop;
  const std::string& a = args.front();
  switch (a.size()) {
    case 7:
      if (a == "--agent") return Mode::Agent;
      break;
    case 9:
      if (a == "--service") return Mode::Service;
      if (a == "--install") return Mode::Install;
      break;
    case 11:
      if (a == "--uninstall") return Mode::Uninstall;
      break;
    case 14:
      if (a == "--stop-service") return Mode::StopService;
      break;
  }
  return Mode::Desktop;
}

std::vector<std::string> command_line_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // With tessary and --agent, each followed by a NUL, the ends are 7 and 15; start then reaches
    // 16, the size, and the loop stops. An empty argument is kept as an empty string.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

int run_maintenance(std::string_view switch_as_passed, const std::function<Status()>& work) {
  Status s = work();
  if (s) return 0;
  write_stderr(fmt::format("{} failed: {}\n", switch_as_passed, s.error()));
  return 1;
}

int run_service(os::ServiceDispatcher& dispatcher, const std::function<void(os::ServiceControl&)>& service_main) {
  Status s = dispatcher.run(kServiceName, service_main);
  if (s) return 0;
  TLOG_ERROR("tessary_lib::winsvc::service", "--service is only for the service manager: {}", s.error());
  log::flush();
  write_stderr(fmt::format("--service is only for the service manager ({})\n", s.error()));
  return 1;
}

int run_desktop() {
  auto path = shell::desktop_module_path();
  // A failed path lookup is wrapped in the same Result type as a failed load, so the one branch
  // below reports both.
  auto table = path ? shell::load_desktop_module(*path) : Result<const TessaryDesktopModule*>(fail(path.error()));
  if (!table) {
    TLOG_ERROR("tessary_lib", "the desktop application couldn't be loaded: {}", table.error());
    log::flush();
    write_stderr(fmt::format("tessary: the desktop application couldn't be loaded: {}\n", table.error()));
    return 1;
  }
  log::flush();
  return (*table)->run();
}

int run_mode(std::vector<std::string> args, const ModeEntries& entries, os::ServiceDispatcher& dispatcher) {
  switch (select_mode(args)) {
    case Mode::Desktop:
      set_allocator_policy(MemoryRole::Desktop);
      log::init_desktop_logging();
      args.clear();  // the desktop application reads the command line again where it needs to
      return entries.desktop();
    case Mode::Agent:
      set_allocator_policy(MemoryRole::Agent);
      log::init_logging();
      return entries.agent(args);
    case Mode::Service:
      log::init_logging();
      return run_service(dispatcher, entries.service_main);
    case Mode::Install:
      log::init_cli_logging();
      // front() exists here because this mode is chosen only when the first argument is the
      // switch. Later arguments are ignored.
      return run_maintenance(args.front(), entries.install);
    case Mode::Uninstall:
      log::init_cli_logging();
      return run_maintenance(args.front(), entries.uninstall);
    case Mode::StopService:
      log::init_cli_logging();
      return run_maintenance(args.front(), entries.stop_service);
  }
  // Reached only for a value outside the enum, since each case returns.
  return 1;
}

ModeEntries default_entries() {
  return ModeEntries{
      .desktop = run_desktop,
      .agent = [](std::span<const std::string> args) { return service::agent_main(args); },
      .service_main =
          [](os::ServiceControl& control) {
            service::use_machine_config();
            // service_main gets the session source and the launcher by reference, so these locals
            // must live until it returns. They are made only once the dispatcher calls this
            // function.
            auto sessions = os::logind_session_source();
            auto launcher = service::process_agent_launcher(service::own_executable(), service::kDefaultRunDir);
            service::service_main(control, *sessions, *launcher,
                                  [](bool on) { return service::system_service_helpers().apply_autostart(on); });
          },
      .install = service::install_mode,
      .uninstall = service::uninstall_mode,
      .stop_service = service::stop_service_mode,
  };
}

int run() {
  auto dispatcher = os::system_service_dispatcher();
  int code = run_mode(command_line_args(), default_entries(), *dispatcher);
  // Flushes after whichever mode ran, before its code becomes the process's exit code.
  log::flush();
  return code;
}

}  // namespace tessary::app
