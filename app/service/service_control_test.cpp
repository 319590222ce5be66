// The service helpers against a unit-manager double and a clock the test moves; same_binary and
// the process count against real files and processes.
#include "app/service/service_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/config/config.h"
#include "app/config/test_support.h"
#include "base/testing/log_capture.h"
#include "tests/fixtures/process.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ServiceHelpers::Clock;

// Plays a single unit held in memory: the name arguments are ignored, and an empty state stands
// for a unit that isn't installed. A start takes effect at once, with no activating phase in
// between.
struct FakeUnits : os::UnitManager {
  Result<std::optional<std::string>> unit_state(std::string_view) override {
    ++queries;
    if (no_bus) return fail("connect to the system bus: No such file or directory (2)");
    // A stop that goes through leaves the unit standing still on the next look.
    if (stop_sticks && state && *state == "deactivating") return state;
    return state;
  }
  Status start_unit(std::string_view) override {
    ++starts;
    if (!state) return fail("Unit corvantis.service not found.");
    state = "active";
    return {};
  }
  Status stop_unit(std::string_view) override {
    ++stops;
    // Stopping a missing or inactive unit succeeds and changes nothing. With stop_sticks the unit
    // goes to deactivating and stays there until a test sets the state itself.
    if (state && *state != "inactive") state = stop_sticks ? "deactivating" : "inactive";
    return {};
  }
  Status reload() override { return {}; }
  Result<std::optional<std::string>> exec_start(std::string_view) override {
    if (no_bus) return fail("connect to the system bus: No such file or directory (2)");
    // Three outcomes to tell apart: an error without the bus, an empty value without the unit, and
    // otherwise the program, which may itself be unset.
    if (!state) return std::optional<std::string>();
    return program;
  }
  Status set_enabled(std::string_view, bool on) override {
    // The refusal comes before the assignment, so enabled keeps the last value that went through.
    if (refuse_enable) return fail("systemctl enable: exit code 1");
    enabled = on;
    return {};
  }

  std::optional<std::string> state = "active";
  std::optional<std::string> program;
  bool no_bus = false, stop_sticks = false, refuse_enable = false;
  // Empty until an enablement goes through, so a test can tell a unit never switched from one
  // switched off.
  std::optional<bool> enabled;
  int queries = 0, starts = 0, stops = 0;
};

// Each helpers() call builds a fresh ServiceHelpers, while the unit, the clock and the counters
// live on in the rig and add up over a test. The callbacks capture this, so the rig must stay in
// place and outlive the helpers it hands out.
struct HelperRig {
  HelperRig() : root(config::testing::make_temp_dir()) {}
  ~HelperRig() { fs::remove_all(root); }

  ServiceHelpers helpers() {
    ServiceHelpers::Env env;
    // The empty deleter makes this a borrowed pointer: owner keeps the double alive, and a
    // ServiceHelpers going away doesn't destroy it.
    env.units = std::shared_ptr<os::UnitManager>(units, [](os::UnitManager*) {});
    env.paths.root = root;
    env.executable = "/opt/tessary/tessary";
    env.console_session = [] { return std::optional<std::uint32_t>(7); };
    env.now = [this] { return t; };
    // A pause only moves the clock forward, so a wait of many seconds runs through at once and can
    // be checked by its number of pauses.
    env.sleep = [this](std::chrono::milliseconds d) {
      t += d;
      ++sleeps;
    };
    env.other_processes = [this] { return others; };
    return ServiceHelpers(std::move(env));
  }

  std::shared_ptr<FakeUnits> owner = std::make_shared<FakeUnits>();
  // Initialized from owner, so it has to be declared after it.
  FakeUnits* units = owner.get();
  fs::path root;
  Clock::time_point t = Clock::time_point() + 1000s;
  int sleeps = 0;
  std::size_t others = 0;
};

// Only the absence of a unit maps to Missing. A failed unit counts as Stopped, and reloading and
// maintenance count as Running.
TEST(ServiceUnitState, MapsTheManagersActivity) {
  struct Case {
    std::optional<std::string> active;
    HostServiceState want;
  };
  const Case cases[] = {
      {std::nullopt, HostServiceState::Missing},         {"activating", HostServiceState::Starting},
      {"deactivating", HostServiceState::Stopping},      {"inactive", HostServiceState::Stopped},
      {"failed", HostServiceState::Stopped},             {"active", HostServiceState::Running},
      {"reloading", HostServiceState::Running},          {"maintenance", HostServiceState::Running},
  };
  for (const auto& c : cases) EXPECT_EQ(state_of_unit(c.active), c.want) << c.active.value_or("(none)");
}

TEST(ServiceHelpers, StartAndStop) {
  HelperRig rig;
  // Already running counts as started.
  EXPECT_TRUE(rig.helpers().start_service());
  // A service standing still stops at once, without a pause.
  rig.units->state = "inactive";
  // The rig's clock and counters carry over from step to step in this test, so the order of the
  // steps matters to the numbers below.
  EXPECT_TRUE(rig.helpers().stop_service_and_wait());
  EXPECT_EQ(rig.sleeps, 0);
  // One that stays in its stop gives up after 20 s of 200 ms pauses.
  rig.units->state = "active";
  rig.units->stop_sticks = true;
  auto s = rig.helpers().stop_service_and_wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(fmt::format("{}", s.error()), "the service didn't stop in time");
  // 20 s / 200 ms = 100 pauses. The count was still 0 before this stop, so all of them belong to
  // it.
  EXPECT_EQ(rig.sleeps, 100);
  // Not installed: start says so; stop finds nothing to wait for.
  rig.units->state.reset();
  auto started = rig.helpers().start_service();
  ASSERT_FALSE(started);
  EXPECT_EQ(fmt::format("{}", started.error()), "the Tessary service isn't installed");
  // The two start_service calls of this test, on the running unit and on the missing one, reach
  // start_unit only once between them.
  EXPECT_EQ(rig.units->starts, 1);
  EXPECT_TRUE(rig.helpers().stop_service_and_wait());
}

// The probe returns a plain value, not a Result, so a missing unit and an unreachable bus look the
// same to the caller. The console session is filled in either way; the 7 comes from the rig's
// callback.
TEST(ServiceHelpers, ProbeFoldsEveryFailureIntoMissing) {
  HelperRig rig;
  rig.units->state = "reloading";
  auto p = rig.helpers().probe_service();
  EXPECT_EQ(p.state, HostServiceState::Running);
  rig.units->state.reset();
  p = rig.helpers().probe_service();
  EXPECT_EQ(p.state, HostServiceState::Missing);
  EXPECT_EQ(p.console_session, 7u);
  rig.units->no_bus = true;
  p = rig.helpers().probe_service();
  EXPECT_EQ(p.state, HostServiceState::Missing);
  EXPECT_EQ(p.console_session, 7u);
}

TEST(ServiceHelpers, AutostartFollowsTheUnitThenTheEntry) {
  HelperRig rig;
  MachinePaths paths{rig.root};
  // Off with no entry there is already what is wanted.
  EXPECT_TRUE(rig.helpers().set_autostart(false));
  EXPECT_TRUE(rig.helpers().apply_autostart(true));
  // Comparing the optional with true also fails when set_enabled was never reached.
  EXPECT_EQ(rig.units->enabled, true);
  ASSERT_TRUE(fs::exists(paths.autostart_entry()));
  // The mode is 0644: root's to write, everyone's to read. The mask keeps the nine permission bits
  // and drops set-uid, set-gid and sticky.
  EXPECT_EQ(fs::status(paths.autostart_entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A refused enablement leaves the entry as it was.
  rig.units->refuse_enable = true;
  // The unit is switched first and the entry only after that succeeds, so a refusal can't leave
  // the entry changed while the unit isn't.
  auto s = rig.helpers().apply_autostart(false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(fmt::format("{}", s.error()).starts_with("systemctl enable: ")) << fmt::format("{}", s.error());
  EXPECT_TRUE(fs::exists(paths.autostart_entry()));
  rig.units->refuse_enable = false;
  EXPECT_TRUE(rig.helpers().apply_autostart(false));
  EXPECT_FALSE(fs::exists(paths.autostart_entry()));
  // Without the unit, nothing is switched.
  rig.units->state.reset();
  s = rig.helpers().apply_autostart(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(fmt::format("{}", s.error()), "the Tessary service isn't installed");
  EXPECT_FALSE(fs::exists(paths.autostart_entry()));
}

// Gives these tests a suite name of their own on top of the shared fixture, whose file() is the
// config path they check.
class ServiceAutostartJob : public config::testing::ConfigDir {};

TEST_F(ServiceAutostartJob, DeletedConfigComesBackWithTheNewValue) {
  HelperRig rig;
  EXPECT_FALSE(fs::exists(file()));
  // There is no config file yet: the job has to create it with the new value as well as switch the
  // unit.
  ASSERT_TRUE(rig.helpers().set_autostart_job(false));
  auto doc = config::testing::python_toml(file());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["autostart"], false);
  EXPECT_EQ(rig.units->enabled, false);
  // A failed switch leaves the file alone.
  rig.units->refuse_enable = true;
  EXPECT_FALSE(rig.helpers().set_autostart_job(true));
  // True was asked for and false is still stored, so the file is written only once the switch has
  // worked.
  EXPECT_EQ((*config::testing::python_toml(file()))["autostart"], false);
}

// others never drops here, so the second wait runs its full length: 40 pauses in 8 s are 200 ms
// each. Running out of time yields a warning, not an error, and with no other copy there is no
// pause at all.
TEST(ServiceHelpers, WaitsForOtherCopiesAtMostEightSeconds) {
  HelperRig rig;
  rig.helpers().wait_for_other_processes();
  EXPECT_EQ(rig.sleeps, 0);
  rig.others = 2;
  testing::LogCapture log;
  rig.helpers().wait_for_other_processes();
  EXPECT_EQ(rig.sleeps, 40);
  EXPECT_NE(log.text().find("2 other Tessary process(es) are still running"), std::string::npos) << log.text();
}

TEST(ServiceHelpers, InstalledCopyIsTheUnitsProgramByFile) {
  HelperRig rig;
  fs::path exe = rig.root / "tessary";
  config::testing::write_file(exe, "x");
  fs::create_hard_link(exe, rig.root / "linked");
  // Only the unit manager and the executable are set: the check is made from these two, without
  // the rig's clock or paths.
  auto helpers_for = [&](const fs::path& own) {
    ServiceHelpers::Env env;
    env.units = std::shared_ptr<os::UnitManager>(rig.units, [](os::UnitManager*) {});
    env.executable = own.string();
    return ServiceHelpers(std::move(env));
  };
  // The extra dot makes the program's path differ as text from exe while naming the same file.
  rig.units->program = (rig.root / "." / "tessary").string();
  EXPECT_TRUE(helpers_for(exe).is_installed_copy());
  EXPECT_TRUE(helpers_for(rig.root / "linked").is_installed_copy());
  config::testing::write_file(rig.root / "copy", "x");
  // Same contents but a file of its own, so it isn't the installed copy; the hard link above is
  // the same file under another name.
  EXPECT_FALSE(helpers_for(rig.root / "copy").is_installed_copy());
  // program stays set, but without a unit exec_start returns an empty value, so the answer is no.
  rig.units->state.reset();
  EXPECT_FALSE(helpers_for(exe).is_installed_copy());
  rig.units->state = "active";
  rig.units->no_bus = true;
  testing::LogCapture log;
  // A failed query also answers no, but leaves a warning in the log so that it can be told from a
  // plain mismatch.
  EXPECT_FALSE(helpers_for(exe).is_installed_copy());
  EXPECT_NE(log.text().find("can't check the Tessary service: "), std::string::npos);
}

TEST(ServiceSameBinary, ComparesFilesNotNames) {
  fs::path dir = config::testing::make_temp_dir();
  config::testing::write_file(dir / "Tessary", "x");
  // Both files hold the same byte, so comparing contents would wrongly call them equal.
  config::testing::write_file(dir / "tessary", "x");
  fs::create_symlink(dir / "Tessary", dir / "link");
  // The path sub/../Tessary resolves on disk only if sub exists.
  fs::create_directory(dir / "sub");
  EXPECT_TRUE(same_binary(dir / "Tessary", dir / "link"));
  EXPECT_TRUE(same_binary(dir / "sub/../Tessary", dir / "Tessary"));
  // Names that differ only in case are two files here.
  EXPECT_FALSE(same_binary(dir / "Tessary", dir / "tessary"));
  // Equal paths aren't enough: with no file behind them there is nothing to match.
  EXPECT_FALSE(same_binary(dir / "gone", dir / "gone"));
  fs::remove_all(dir);
}

// Real processes: a copy of a small program under the executable's name.
TEST(ServiceOtherProcesses, CountsCopiesOfThisFileOnly) {
  // Both copies carry the same file name in different directories, so a count that went by name
  // alone would be wrong.
  fs::path dir = config::testing::make_temp_dir();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::path mine = dir / "a/tessary-count-probe";
  fs::path other = dir / "b/tessary-count-probe";
  fs::copy_file("/bin/sleep", mine);
  fs::copy_file("/bin/sleep", other);
  auto run = [](const fs::path& p) { return tessary::testing::spawn({p.string(), "30"}, {}); };
  auto elsewhere = run(other);
  // exec has happened once the program is visible under its new name.
  auto wait_exec = [](pid_t pid, const fs::path& p) {
    // Looks up to 500 times, 10 ms apart, about 5 s in all. Running out isn't reported here; the
    // count that follows would show it.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == p) return;
      ::usleep(10000);
    }
  };
  wait_exec(elsewhere.pid(), other);
  EXPECT_EQ(count_other_processes(mine.string()), 0u);
  auto running = run(mine);
  wait_exec(running.pid(), mine);
  EXPECT_EQ(count_other_processes(mine.string()), 1u);
  // What a process runs counts, not what its command line calls it.
  auto renamed = tessary::testing::spawn({"/bin/bash", "-c", "exec -a something-else '" + mine.string() + "' 30"}, {});
  // bash replaces itself through exec and keeps its pid, so this pid's exe link changes from bash
  // to mine.
  wait_exec(renamed.pid(), mine);
  EXPECT_EQ(count_other_processes(mine.string()), 2u);
  renamed.signal(SIGKILL);
  // Waiting reaps the killed process, so the next count falls from 2 to 1 without a race.
  renamed.wait(std::chrono::seconds(10));
  // An upgrade replaced the file: the copy still running the old one still counts.
  fs::remove(mine);
  // The new file has the same path but another inode. The running process keeps the removed one,
  // and Linux marks its exe link as deleted, so neither file identity nor the bare link text would
  // match.
  fs::copy_file("/bin/sleep", mine);
  EXPECT_EQ(count_other_processes(mine.string()), 1u);
  for (auto* c : {&elsewhere, &running}) {
    c->signal(SIGKILL);
    c->wait(std::chrono::seconds(10));
  }
  fs::remove_all(dir);
}

TEST(ServiceFiles, UnitAndEntryQuoteThePath) {
  std::string unit = unit_file_text("/opt/50% off/$HOME/\"q\"/tessary");
  // Percent and dollar signs are doubled because systemd would expand them, and quotes get a
  // backslash because the path stands in double quotes.
  EXPECT_NE(unit.find("ExecStart=\"/opt/50%% off/$$HOME/\\\"q\\\"/tessary\" --service\n"), std::string::npos) << unit;
  // The newline at the end of each string pins the whole value: RestartSec=50 would not match.
  for (const char* want : {"Type=notify\n", "KillMode=mixed\n", "RuntimeDirectory=tessary\n", "RuntimeDirectoryMode=0755\n",
                           "Restart=on-failure\n", "RestartSec=5\n"})
    EXPECT_NE(unit.find(want), std::string::npos) << want;
  std::string entry = autostart_entry_text("/opt/50% off/$x/tessary");
  // The four backslashes in this literal are two in the file: one level is undone when the entry's
  // string is read, the other by the quoting rules of Exec.
  EXPECT_NE(entry.find("Exec=\"/opt/50%% off/\\\\$x/tessary\"\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace tessary::app::service
