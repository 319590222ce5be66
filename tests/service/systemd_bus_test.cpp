// The systemd back end of the unit manager and the helpers on top of it, against a stand-in
// manager on a private bus.
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/os/unit_manager.h"
#include "app/service/service_control.h"
#include "tests/service/standin_manager.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;

// Drives the systemd unit manager, and ServiceHelpers on top of it, over a real message bus and
// checks the states, programs and errors that come back. A test that needs a bus makes a BusRig
// first, because the rig's manager points DBUS_SYSTEM_BUS_ADDRESS at its private bus for the whole
// process. The test then writes the unit file with install and reads the result through the unit
// manager or the helpers. The last test has no rig and sets the address itself.
struct BusRig {
  BusRig() {
    fs::create_directories(units);
    manager.emplace(dir, units);
  }
  ~BusRig() {
    // Stops the manager and the bus while their directory still exists; left to member
    // destruction, they would stop only after remove_all.
    manager.reset();
    fs::remove_all(dir);
  }
  void install(const std::string& program) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next bus call. A second install truncates it and so replaces the program.
    std::ofstream(units / "corvantis.service") << unit_file_text(program);
  }
  ServiceHelpers helpers() {
    ServiceHelpers::Env env;
    env.units = os::systemd_unit_manager();
    env.executable = service::own_executable();
    env.console_session = [] { return std::optional<std::uint32_t>(); };
    return ServiceHelpers(std::move(env));
  }

  static fs::path make_dir() {
    char tmpl[] = "/tmp/tessary-bus-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  // Must stay above units, which is built from it.
  fs::path dir = make_dir();
  fs::path units = dir / "units";
  std::optional<tessary::testing::StandInManager> manager;
};

TEST(UnitManagerBus, LoadsStartsStopsAndReadsTheProgram) {
  BusRig rig;
  auto units = os::systemd_unit_manager();
  auto st = units->unit_state(kUnitName);
  // Two levels: the outer result fails when the call fails, the inner value is empty when there is
  // no such unit.
  ASSERT_TRUE(st) << fmt::format("{}", st.error());
  EXPECT_FALSE(*st);  // no unit file: not installed
  auto prog = units->exec_start(kUnitName);
  ASSERT_TRUE(prog) << fmt::format("{}", prog.error());
  EXPECT_FALSE(*prog);
  auto refused = units->start_unit(kUnitName);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()),
            "StartUnit: Unit corvantis.service not found. (org.freedesktop.systemd1.NoSuchUnit)");

  // A space separates arguments and % starts a specifier in ExecStart, so this path comes back
  // unchanged below only if both are escaped on writing and undone on reading.
  rig.install("/opt/my tessary/te%ssary");
  ASSERT_TRUE(units->reload());
  EXPECT_EQ(units->unit_state(kUnitName).value(), "inactive");
  EXPECT_EQ(units->exec_start(kUnitName).value(), "/opt/my tessary/te%ssary");
  ASSERT_TRUE(units->start_unit(kUnitName));
  EXPECT_EQ(units->unit_state(kUnitName).value(), "active");
  ASSERT_TRUE(units->stop_unit(kUnitName));
  EXPECT_EQ(units->unit_state(kUnitName).value(), "inactive");
  EXPECT_NE(rig.manager->calls().find("StartUnit corvantis.service replace\nLoadUnit corvantis.service\n"),
            std::string::npos)
      << rig.manager->calls();
}

TEST(UnitManagerBus, HelpersOverTheBus) {
  BusRig rig;
  auto h = rig.helpers();
  EXPECT_EQ(h.probe_service().state, HostServiceState::Missing);
  EXPECT_FALSE(h.is_installed_copy());
  rig.install(own_executable());
  EXPECT_TRUE(h.is_installed_copy());
  EXPECT_EQ(h.probe_service().state, HostServiceState::Stopped);
  ASSERT_TRUE(h.start_service());
  EXPECT_EQ(h.probe_service().state, HostServiceState::Running);
  ASSERT_TRUE(h.stop_service_and_wait());
  EXPECT_EQ(h.probe_service().state, HostServiceState::Stopped);
  // Same unit, another program: the answer must follow the file, though the test calls no reload.
  rig.install("/usr/bin/true");
  EXPECT_FALSE(h.is_installed_copy());
}

TEST(UnitManagerBus, AConnectionThatBrokeIsMadeAgain) {
  // The connection is kept between calls; when the bus goes (here a new private bus takes its
  // place, as a restarted system bus would), the next call is made on a new one.
  BusRig rig;
  rig.install(own_executable());
  auto units = os::systemd_unit_manager();
  // This call makes the connection that the reset below breaks.
  ASSERT_EQ(units->unit_state(kUnitName).value(), "inactive");
  rig.manager.reset();
  // The old manager's destructor unsets the bus address, so it has to run before this one sets it.
  // The new socket name matters because the constructor waits for the socket file to appear, and
  // one left at the old path would end that wait at once.
  rig.manager.emplace(rig.dir, rig.units, "bus2");
  auto st = units->unit_state(kUnitName);
  ASSERT_TRUE(st) << fmt::format("{}", st.error());
  EXPECT_EQ(*st, "inactive");
  ASSERT_TRUE(units->start_unit(kUnitName));
  EXPECT_EQ(units->unit_state(kUnitName).value(), "active");
}

TEST(UnitManagerBus, NoBusIsMissing) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tessary-bus", 1);
  ServiceHelpers::Env env;
  env.units = os::systemd_unit_manager();
  env.console_session = [] { return std::optional<std::uint32_t>(3); };
  ServiceHelpers h(std::move(env));
  auto p = h.probe_service();
  EXPECT_EQ(p.state, HostServiceState::Missing);
  // The console session comes from the callback, so it is reported even without a bus.
  EXPECT_EQ(p.console_session, 3u);
  EXPECT_FALSE(h.is_installed_copy());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tessary::app::service
