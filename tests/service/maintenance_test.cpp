// --install, --uninstall and --stop-service of the real executable on a private tree, with the
// stand-in manager on a private bus; the files they write go through the system's own checkers.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/fixtures/process.h"
#include "tests/service/standin_manager.h"

namespace tessary::app::service {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
};

// Runs a command with its standard output and error together; as `uid` when not root.
Ran run(std::vector<std::string> args, uid_t uid = 0) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::setenv("NO_COLOR", "1", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto child = tessary::testing::Child::adopt(pid);
  // Each of these commands ends within seconds; a hung one fails the test and is stopped.
  constexpr auto kLimit = std::chrono::seconds(60);
  Ran r;
  auto status = tessary::testing::finish_run(child, fds[0], r.out, kLimit);
  if (!status) {
    ADD_FAILURE() << args[0] << ": didn't end within " << kLimit.count() << " s; stopped\n" << r.out;
    return r;
  }
  r.code = status->signal == 0 ? status->code : -1;
  return r;
}

// Every entry under `root` with its kind and, for files, its text.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "dir";
    else {
      std::ifstream in(e.path());
      out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessary-install-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    root_ = dir_ / "root";
    // What a machine has before anything is installed.
    for (const char* d : {"etc/systemd/system/multi-user.target.wants", "etc/polkit-1/rules.d", "etc/xdg/autostart",
                          "var/lib", "usr/lib/systemd/system"})
      fs::create_directories(root_ / d);
    // Another unit wanted at boot, so the folder stays when ours is disabled.
    fs::create_symlink("/usr/lib/systemd/system/other.service",
                       root_ / "etc/systemd/system/multi-user.target.wants/other.service");
    manager_.emplace(dir_, root_ / "etc/systemd/system");
    ::setenv("TESSARY_ROOT", root_.c_str(), 1);
    ::unsetenv("TESSARY_CONFIG");
  }
  void TearDown() override {
    ::unsetenv("TESSARY_ROOT");
    manager_.reset();
    fs::remove_all(dir_);
  }

  Ran tessary(const char* mode, uid_t uid = 0) { return run({TESSARY_BIN, mode}, uid); }
  std::string enabled() {
    auto r = run({"systemctl", "--root=" + root_.string(), "is-enabled", "corvantis.service"});
    return r.out.substr(0, r.out.find('\n'));
  }
  fs::path unit() const { return root_ / "etc/systemd/system/corvantis.service"; }
  fs::path entry() const { return root_ / "etc/xdg/autostart/corvantis.desktop"; }
  fs::path config() const { return root_ / "var/lib/tessary/config.toml"; }

  fs::path dir_, root_;
  std::optional<tessary::testing::StandInManager> manager_;
};

TEST_F(Maintenance, InstallReinstallUninstall) {
  const auto before = tree(root_);
  auto r = tessary("--install");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(fmt::format("the Tessary service is installed and running ({}, autostart on)", TESSARY_BIN)),
            std::string::npos)
      << r.out;
  auto calls = manager_->calls();
  EXPECT_NE(calls.find("Reload\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("StartUnit corvantis.service replace\n"), std::string::npos) << calls;

  // The system's own checkers accept what was written.
  auto verify = run({"systemd-analyze", "verify", "--man=no", unit().string()});
  EXPECT_EQ(verify.code, 0) << verify.out;
  auto validate = run({"desktop-file-validate", entry().string()});
  EXPECT_EQ(validate.code, 0) << validate.out;
  EXPECT_EQ(validate.out, "");
  EXPECT_EQ(enabled(), "enabled");
  EXPECT_TRUE(fs::exists(root_ / "etc/polkit-1/rules.d/50-corvantis.rules"));
  struct stat st{};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(config().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Autostart off in the machine's file: installing again switches the unit and the entry and
  // leaves everything else as it was.
  {
    std::ifstream in(config());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    auto at = text.find("autostart = true\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 16, "autostart = false");
    std::ofstream(config()) << text;
  }
  const auto unit_text = tree(root_)[fs::relative(unit(), root_).string()];
  r = tessary("--install");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("autostart off)"), std::string::npos) << r.out;
  EXPECT_EQ(enabled(), "disabled");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(tree(root_)[fs::relative(unit(), root_).string()], unit_text);

  // --stop-service stops it; a second time finds it standing still.
  for (int i = 0; i < 2; ++i) {
    r = tessary("--stop-service");
    EXPECT_EQ(r.code, 0) << r.out;
  }
  EXPECT_NE(manager_->calls().find("StopUnit corvantis.service replace\n"), std::string::npos);

  r = tessary("--uninstall");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("the Tessary service is removed"), std::string::npos) << r.out;
  auto after = tree(root_);
  EXPECT_TRUE(after.contains("var/lib/tessary/config.toml"));
  for (const char* kept : {"var/lib/tessary/config.toml", "var/lib/tessary"}) after.erase(kept);
  EXPECT_EQ(after, before);

  // Not installed: nothing to remove, no removal line, still a success.
  r = tessary("--uninstall");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("the Tessary service is removed"), std::string::npos) << r.out;
}

TEST_F(Maintenance, RefusedWithoutRoot) {
  const auto before = tree(root_);
  for (const char* mode : {"--install", "--uninstall", "--stop-service"}) {
    auto r = tessary(mode, 65534);
    EXPECT_EQ(r.code, 1) << mode << r.out;
    EXPECT_NE(r.out.find(fmt::format("{} failed: it must run as root", mode)), std::string::npos) << r.out;
  }
  EXPECT_EQ(tree(root_), before);
}

// A copy of the executable without its desktop module would install and then fail at every
// desktop start: --install refuses it before it writes anything.
TEST_F(Maintenance, InstallRefusesACopyWithoutItsDesktopModule) {
  const fs::path alone = dir_ / "alone";
  fs::create_directory(alone);
  std::error_code ec;
  fs::create_hard_link(TESSARY_BIN, alone / "tessary", ec);
  if (ec) fs::copy_file(TESSARY_BIN, alone / "tessary");
  const auto before = tree(root_);
  auto r = run({(alone / "tessary").string(), "--install"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find(fmt::format("--install failed: can't find the desktop module beside this program ({})",
                                   (alone / "tessary-desktop.so").string())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(tree(root_), before);
  EXPECT_EQ(manager_->calls(), "");
}

}  // namespace
}  // namespace tessary::app::service
