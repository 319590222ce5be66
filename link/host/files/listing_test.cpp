#include "link/host/files/listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "link/files/test_dir.h"
#include "link/host/files/test_session.h"

namespace tessary::link {
namespace {
namespace fs = std::filesystem;
using testing::TestDir;

void touch(const fs::path& p, std::string_view content = "") { std::ofstream(p, std::ios::binary) << content; }

std::vector<std::string> names(const std::vector<proto::DirEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}

TEST(ListingSortKey, FullLowerCasingInTheRootLocale) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC", "abc"},
      {"\u0130stanbul", "i\u0307stanbul"},  // dotted capital I: two code points
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3A", "\u03C3a"},
      {"\u00C9t\u00E9", "\u00E9t\u00E9"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_sort_key(c.in), c.out) << c.in;
}

TEST(ParentOf, Cases) {
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of("/home"), "/");
  EXPECT_EQ(parent_of("/home/user/"), "/home");
  EXPECT_EQ(parent_of("/home/user"), "/home");
  EXPECT_EQ(parent_of("relative"), std::nullopt);
}

TEST(ListDirectory, OrderPlacesAndErrors) {
  TestDir d;
  fs::create_directories(d.path / "z");
  fs::create_directories(d.path / "Docs");
  touch(d.path / "b.txt", "12345");
  touch(d.path / "A.txt");
  touch(d.path / "a");
  touch(d.path / ".corvantis-1-2-0123456789abcdef.part");
  fs::create_directory_symlink(d.path / "z", d.path / "to-z");
  fs::create_symlink(d.path / "nowhere", d.path / "broken");
  std::vector<std::pair<std::string, fs::path>> named = {{"Home folder", d.path}, {"Missing", d.path / "absent"},
                                                         {"A file", d.path / "b.txt"}};
  std::vector<fs::path> drives = {"/", "/mnt/x"};
  std::vector<proto::DirEntry> places = {{"Home folder", d.path.string(), true, 0, 0},
                                         {"/", "/", true, 0, 0},
                                         {"/mnt/x", "/mnt/x", true, 0, 0}};

  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto l = list_directory(named, drives, none);
    EXPECT_EQ(l, (proto::DirListing{"", std::nullopt, {}, places, std::nullopt, false}));
  }

  auto l = list_directory(named, drives, d.path.string());
  EXPECT_EQ(l.path, d.path.string());
  EXPECT_EQ(l.parent, d.path.parent_path().string());
  EXPECT_EQ(l.places, places);
  EXPECT_FALSE(l.error);
  EXPECT_FALSE(l.truncated);
  // Folders first (a link counts as what it points to), then case-blind, then the folder's order.
  EXPECT_EQ(names(l.entries), (std::vector<std::string>{"Docs", "to-z", "z", "a", "A.txt", "b.txt", "broken"}));
  auto& b = l.entries[5];
  EXPECT_EQ(b.path, (d.path / "b.txt").string());
  EXPECT_EQ(b.size, 5u);
  struct stat st;
  ::stat((d.path / "b.txt").c_str(), &st);
  EXPECT_EQ(b.modified, std::uint64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(l.entries[1].size, 0u);
  EXPECT_FALSE(l.entries[6].dir);

  auto missing = list_directory(named, drives, (d.path / "absent").string());
  EXPECT_EQ(missing.error, "No such file or directory (2)");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.places, places);
  EXPECT_FALSE(missing.truncated);
  EXPECT_EQ(list_directory({}, {}, (d.path / "b.txt").string()).error, "Not a directory (20)");
  EXPECT_EQ(list_directory({}, {}, d.path.string() + std::string(1, '\0')).error, "Invalid argument (22)");
  EXPECT_EQ(list_directory({}, {}, "/").parent, std::nullopt);
}

TEST(ListDirectory, AtMost5000Entries) {
  TestDir d;
  for (int i = 0; i < 5000; ++i) touch(d.path / std::to_string(i));
  auto all = list_directory({}, {}, d.path.string());
  EXPECT_EQ(all.entries.size(), 5000u);
  EXPECT_FALSE(all.truncated);
  touch(d.path / "one more");
  auto cut = list_directory({}, {}, d.path.string());
  EXPECT_EQ(cut.entries.size(), 5000u);
  EXPECT_TRUE(cut.truncated);
}

// A listing beyond the bulk lane's budget is halved until it fits.
TEST(ListDirAnswer, HalvesWhatTheBulkLaneCantCarry) {
  TestDir d;
  std::string pad(240, 'n');
  for (int i = 0; i < 5000; ++i) touch(d.path / (pad + std::to_string(i)));
  rt::Runtime rt;
  testing::FileSession s(rt, FilePlaces{d.path / "up", {}, {}});
  s.send(proto::ControllerMsg::ListDir{d.path.string()});
  auto ms = s.take();
  ASSERT_EQ(ms.size(), 1u);
  auto l = testing::as<proto::HostMsg::DirList>(ms[0]);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->listing.entries.size(), 2500u);
  EXPECT_TRUE(l->listing.truncated);
}

}  // namespace
}  // namespace tessary::link
