#include "app/config/host_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/config/test_support.h"
#include "base/rt/test_util.h"

namespace tessary::app::config {
namespace {

struct FakeHost : os::HostInfoSource {
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> files;
  std::string host = "kernel-name";
  std::optional<std::filesystem::path> pw_home;
  unsigned euid = 1000;
  // user files by their full path and owner
  std::map<std::string, unsigned> owners;
  std::optional<std::string> env(std::string_view n) const override {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::string hostname() const override { return host; }
  std::optional<std::string> read_file(const std::filesystem::path& p) const override {
    auto it = files.find(p.string());
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> read_user_file(const std::filesystem::path& base, const std::filesystem::path& rel,
                                            unsigned uid, std::size_t) const override {
    auto p = (base / rel).string();
    auto o = owners.find(p);
    if (o != owners.end() && o->second != uid) return std::nullopt;
    return read_file(p);
  }
  unsigned uid() const override { return euid; }
  std::optional<std::filesystem::path> passwd_home() const override { return pw_home; }
  std::filesystem::path temp_dir() const override { return "/tmp"; }
};

struct FakeConsole : os::ConsoleUserSource {
  std::optional<os::ConsoleUser> user;
  std::optional<os::ConsoleUser> console_user() const override { return user; }
};

TEST(HostIdentity, NameAndSystem) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> files;
    std::string name, os;
  } cases[] = {
      {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "pc1"}}, {}, "pc1", "Linux"},
      {{{"COMPUTERNAME", " pc2 "}}, {}, " pc2 ", "Linux"},
      {{{"HOSTNAME", "\xff"}}, {}, "kernel-name", "Linux"},
      {{}, {{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"}}, "kernel-name",
       "Debian GNU/Linux 12 (bookworm)"},
      {{}, {{"/usr/lib/os-release", "# c\nNAME='Tux OS'\nVERSION=\"1 \\\"x\\\"\"\n"}}, "kernel-name", "Tux OS 1 \"x\""},
      {{}, {{"/etc/os-release", "ID=x\n"}}, "kernel-name", "Linux"},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.vars = c.vars;
    h.files = c.files;
    auto id = compute_host_identity(h);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.os, c.os);
  }
}

TEST(HostIdentity, PlacesFromUserDirsAndMounts) {
  FakeHost h;
  h.vars = {{"HOME", "/home/ana"}};
  h.files = {{"/home/ana/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n"},
             {"/proc/self/mounts",
              "overlay / overlay rw 0 0\nproc /proc proc rw 0 0\n/dev/sda1 /etc/hosts ext4 rw 0 0\n"
              "/dev/sdb1 /mnt/My\\040Disk ext4 rw 0 0\nserver:/x /net/x nfs4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n"
              "/dev/sdc1 /run/media/ana/USB vfat rw 0 0\n/dev/sda2 /boot ext4 rw 0 0\n"}};
  auto p = list_places(h, FakeConsole{}, Lang::Pt);
  EXPECT_EQ(p.product_folder, "/data/dl/Corvantis");
  std::vector<Place> expected = {{"Pasta do usuário", "/home/ana"}, {"Área de Trabalho", "/home/ana/Área de Trabalho"},
                                 {"Downloads", "/data/dl"}};  // documents switched off (set to home)
  EXPECT_EQ(p.places, expected);
  std::vector<std::filesystem::path> drives = {"/", "/mnt/My Disk", "/net/x", "/run/media/ana/USB"};
  EXPECT_EQ(p.drives, drives);

  // No user-dirs file: the usual names; English labels.
  FakeHost plain;
  plain.pw_home = "/home/bob";
  auto q = list_places(plain, FakeConsole{}, Lang::En);
  std::vector<Place> en = {{"Home folder", "/home/bob"}, {"Desktop", "/home/bob/Desktop"},
                           {"Documents", "/home/bob/Documents"}, {"Downloads", "/home/bob/Downloads"}};
  EXPECT_EQ(q.places, en);
  EXPECT_EQ(q.product_folder, "/home/bob/Downloads/Corvantis");
  EXPECT_EQ(q.drives, std::vector<std::filesystem::path>{"/"});

  // No home at all: no places, the product folder in the temporary directory.
  FakeHost nobody;
  auto n = list_places(nobody, FakeConsole{}, Lang::En);
  EXPECT_TRUE(n.places.empty());
  EXPECT_EQ(n.product_folder, "/tmp/Corvantis");
}

// The agent runs as root: the places are those of whoever is at the console, never root's own.
TEST(HostIdentity, PlacesOfTheConsoleUserWhenRunAsRoot) {
  FakeHost root;
  root.euid = 0;
  root.vars = {{"HOME", "/root"}, {"XDG_CONFIG_HOME", "/root/.config"}};
  root.pw_home = "/root";
  root.files = {{"/root/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/root-dl\"\n"},
                {"/home/ana/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n"},
                {"/proc/self/mounts", "/dev/sdb1 /mnt/data ext4 rw 0 0\n"}};
  root.owners = {{"/home/ana/.config/user-dirs.dirs", 1000}};
  FakeConsole ana;
  ana.user = os::ConsoleUser{"ana", 1000, "/home/ana"};
  auto p = list_places(root, ana, Lang::En);
  std::vector<Place> expected = {{"Home folder", "/home/ana"}, {"Desktop", "/home/ana/Desktop"},
                                 {"Documents", "/home/ana/Documents"}, {"Downloads", "/home/ana/Baixados"}};
  EXPECT_EQ(p.places, expected);
  EXPECT_EQ(p.product_folder, "/home/ana/Baixados/Corvantis");

  // Her settings file owned by somebody else isn't hers: the plain names.
  root.owners["/home/ana/.config/user-dirs.dirs"] = 0;
  EXPECT_EQ(list_places(root, ana, Lang::En).product_folder, "/home/ana/Downloads/Corvantis");

  // Nobody signed in (or root itself at the console): no named places, the mounts stay, and the
  // product folder lies in the temporary directory.
  FakeConsole nobody, root_user;
  root_user.user = os::ConsoleUser{"root", 0, "/root"};
  for (const FakeConsole* c : {&nobody, &root_user}) {
    auto n = list_places(root, *c, Lang::En);
    EXPECT_TRUE(n.places.empty());
    EXPECT_EQ(n.product_folder, "/tmp/Corvantis");
    EXPECT_EQ(n.drives, (std::vector<std::filesystem::path>{"/", "/mnt/data"}));
  }
}

TEST(HostIdentity, UserDirsFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::string desktop, documents, downloads;  // "" = left out
  } cases[] = {
      {"absent", std::nullopt, "/home/bo/Desktop", "/home/bo/Documents", "/home/bo/Downloads"},
      {"quoted $HOME paths", "XDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs \\\"x\\\"\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/\"\n",
       "/home/bo/Área de Trabalho", "/home/bo/Docs \"x\"", ""},
      {"a folder missing from the file", "# only one\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/home/bo/Desktop",
       "/srv/docs", "/home/bo/Downloads"},
      {"shell is only text", "XDG_DESKTOP_DIR=\"$(touch /tmp/x)\"\nXDG_DOCUMENTS_DIR=\"/d/$USER/`id`\"\n"
       "XDG_DOWNLOAD_DIR=\"${HOME}/dl\"\n",
       "", "/d/$USER/`id`", ""},
      {"the last of a key counts", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "/home/bo/b",
       "/home/bo/Documents", "/home/bo/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h;
    h.pw_home = "/home/bo";
    if (c.file) h.files["/home/bo/.config/user-dirs.dirs"] = *c.file;
    auto p = list_places(h, FakeConsole{}, Lang::En);
    std::vector<Place> expected = {{"Home folder", "/home/bo"}};
    if (!c.desktop.empty()) expected.push_back({"Desktop", c.desktop});
    if (!c.documents.empty()) expected.push_back({"Documents", c.documents});
    if (!c.downloads.empty()) expected.push_back({"Downloads", c.downloads});
    EXPECT_EQ(p.places, expected);
  }
}

// Reading a user's file as root, on real files: only a small regular file of theirs, reached
// below their home without a link.
TEST(HostIdentity, UserFilesAreReadOnlyInsideTheirHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  namespace fs = std::filesystem;
  const unsigned kUser = 4242;
  fs::path root = testing::make_temp_dir();
  fs::path home = root / "home", cfg = home / ".config";
  fs::create_directories(cfg);
  fs::create_directories(home / "real");
  testing::write_file(root / "outside", "XDG_DESKTOP_DIR=\"/etc\"\n");
  ASSERT_EQ(::chown((root / "outside").c_str(), kUser, kUser), 0);
  auto own = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0); };
  auto src = os::system_host_info();
  auto read = [&](const fs::path& rel) { return src->read_user_file(home, rel, kUser, 1024); };

  testing::write_file(cfg / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/D\"\n");
  EXPECT_FALSE(read(".config/user-dirs.dirs")) << "owned by root, not by the user";
  own(cfg / "user-dirs.dirs");
  EXPECT_EQ(read(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/D\"\n");

  testing::write_file(home / "real" / "dirs", "inside\n");
  own(home / "real" / "dirs");
  fs::create_symlink(home / "real" / "dirs", cfg / "in");
  EXPECT_EQ(read("real/dirs"), "inside\n");
  EXPECT_FALSE(read(".config/in"));  // no link is followed, not even one that stays home
  fs::create_symlink(root / "outside", cfg / "out");
  EXPECT_FALSE(read(".config/out"));
  fs::create_directory_symlink(root, home / "up");
  EXPECT_FALSE(read("up/outside"));

  testing::write_file(cfg / "big", std::string(1025, '#'));
  own(cfg / "big");
  EXPECT_FALSE(read(".config/big"));
  ASSERT_EQ(::mkfifo((cfg / "fifo").c_str(), 0600), 0);
  own(cfg / "fifo");
  EXPECT_FALSE(read(".config/fifo"));  // and returns at once
  EXPECT_FALSE(read(".config"));
  fs::remove_all(root);
}

// The user's settings file as a link to a FIFO outside their home, with a writer waiting for a
// reader: root must not open it, since an open alone can act (a watchdog device reboots the
// machine when opened and closed). Had anyone opened the FIFO, the writer's one open would have
// gone to them and its byte with it; the test's own reader gets it only if nobody did.
TEST(HostIdentity, UserFilesNeverOpenAFifoOutsideTheirHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  namespace fs = std::filesystem;
  const unsigned kUser = 4242;
  fs::path root = testing::make_temp_dir();
  fs::path home = root / "home", cfg = home / ".config", fifo = root / "watchdog";
  fs::create_directories(cfg);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fs::create_symlink(fifo, cfg / "user-dirs.dirs");
  ASSERT_EQ(::lchown((cfg / "user-dirs.dirs").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kUser, kUser), 0);
  // A writer that finds its reader gone must not end the test process.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid = ::gettid();
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    if (fd >= 0) {
      (void)::write(fd, "x", 1);
      ::close(fd);
    }
  });
  // Until the writer waits inside its open (the task's current system call is openat).
  const std::string waiting = std::to_string(SYS_openat) + " ";
  ASSERT_TRUE(rt::testing::eventually([&] {
    pid_t tid = writer_tid;
    if (tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string now;
    std::getline(in, now);
    return now.starts_with(waiting);
  }));
  EXPECT_FALSE(os::system_host_info()->read_user_file(home, ".config/user-dirs.dirs", kUser, 1024));
  // The places of that user come out as the defaults, without it.
  struct Console final : os::ConsoleUserSource {
    std::optional<os::ConsoleUser> u;
    std::optional<os::ConsoleUser> console_user() const override { return u; }
  } console;
  console.u = os::ConsoleUser{"someone", kUser, home};
  auto places = list_places(*os::system_host_info(), console, Lang::En);
  ASSERT_FALSE(places.places.empty());
  EXPECT_EQ(places.places.back().path, home / "Downloads");

  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  char got = 0;
  // The writer was still waiting, so it is woken now; 60 s is only a bound for a busy machine.
  EXPECT_EQ(::poll(&p, 1, 60000), 1);
  EXPECT_EQ(::read(fd, &got, 1), 1);
  EXPECT_EQ(got, 'x') << "someone else opened the FIFO first";
  ::close(fd);
  writer.join();
  ::sigaction(SIGPIPE, &saved, nullptr);
  fs::remove_all(root);
}

TEST(HostIdentity, ComputedOnce) { EXPECT_EQ(&host_identity(), &host_identity()); }

}  // namespace
}  // namespace tessary::app::config
