#include "app/config/host_identity.h"

#include <map>

#include <gtest/gtest.h>

namespace tessary::app::config {
namespace {

struct FakeHost : os::HostInfoSource {
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> files;
  std::string host = "kernel-name";
  std::optional<std::filesystem::path> pw_home;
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
  unsigned uid() const override { return 1000; }
  std::optional<std::filesystem::path> passwd_home() const override { return pw_home; }
  std::filesystem::path temp_dir() const override { return "/tmp"; }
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
  auto p = list_places(h, Lang::Pt);
  EXPECT_EQ(p.product_folder, "/data/dl/Corvantis");
  std::vector<Place> expected = {{"Pasta do usuário", "/home/ana"}, {"Área de Trabalho", "/home/ana/Área de Trabalho"},
                                 {"Downloads", "/data/dl"}};  // documents switched off (set to home)
  EXPECT_EQ(p.places, expected);
  std::vector<std::filesystem::path> drives = {"/", "/mnt/My Disk", "/net/x", "/run/media/ana/USB"};
  EXPECT_EQ(p.drives, drives);

  // No user-dirs file: the usual names; English labels.
  FakeHost plain;
  plain.pw_home = "/home/bob";
  auto q = list_places(plain, Lang::En);
  std::vector<Place> en = {{"Home folder", "/home/bob"}, {"Desktop", "/home/bob/Desktop"},
                           {"Documents", "/home/bob/Documents"}, {"Downloads", "/home/bob/Downloads"}};
  EXPECT_EQ(q.places, en);
  EXPECT_EQ(q.product_folder, "/home/bob/Downloads/Corvantis");
  EXPECT_EQ(q.drives, std::vector<std::filesystem::path>{"/"});

  // No home at all: no places, the product folder in the temporary directory.
  FakeHost nobody;
  auto n = list_places(nobody, Lang::En);
  EXPECT_TRUE(n.places.empty());
  EXPECT_EQ(n.product_folder, "/tmp/Corvantis");
}

TEST(HostIdentity, ComputedOnce) { EXPECT_EQ(&host_identity(), &host_identity()); }

}  // namespace
}  // namespace tessary::app::config
