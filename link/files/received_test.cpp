/*
 * Checks name cleaning, the choice of free names, and the life of temporary files from creation
 * through sweep or save, using real files. Tests that touch the disk work in a scratch folder of
 * their own, so leftovers of one can't change the free names another sees. The save test also
 * changes the process-wide umask and puts it back before its first check on the result.
 */
#include "link/files/received.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "link/files/test_dir.h"

namespace tessary::link {
namespace {
namespace fs = std::filesystem;

using testing::read_file;
using TempDir = testing::TestDir;

// The stream is a temporary that closes at the end of the statement, so the content can be read by
// the next call.
void touch(const fs::path& p, std::string_view content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}

TEST(SanitizeFileName, Cases) {
  // Strings rather than literals, so a row can carry a NUL byte with an explicit length. The
  // literal after \x7f is split because the hex escape would otherwise swallow the "c1" that
  // follows.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"dir/", "arquivo"},
      {"....", "arquivo"},
      {"   ", "arquivo"},
      {"", "arquivo"},
      {"..", "arquivo"},
      {"a:b?c.txt", "a_b_c.txt"},
      {"x\"*<>|y", "x_____y"},
      {"lpt1.log", "_lpt1.log"},
      {"LPT10.log", "LPT10.log"},
      {"com0", "_com0"},
      {"Con", "_Con"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"nul1", "nul1"},
      {"name. . ", "name"},
      {"..\\..\\Windows\\con.txt", "_con.txt"},
      {"/etc/passwd", "passwd"},
      {"\u00a0\u3000 lead", "lead"},
      {"tab\there", "tab_here"},
      {"del\x7f" "c1\u0085", "del_c1_"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"bad\xff" "utf8", "bad\uFFFDutf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;

  // At most 255 characters, counted as characters: 300 'ã' keep 255 of them (510 bytes).
  std::string many;
  for (int i = 0; i < 300; ++i) many += "\u00e3";
  EXPECT_EQ(sanitize_file_name(many).size(), 510u);
  // One byte per character here, so 255 characters are also 255 bytes.
  EXPECT_EQ(sanitize_file_name(std::string(300, 'a')), std::string(255, 'a'));
}

TEST(FreeFilePath, TakesTheFirstFreeName) {
  TempDir d;
  // Asking creates nothing; the folder is still empty after this.
  EXPECT_EQ(free_file_path(d.path, "new.txt"), d.path / "new.txt");
  touch(d.path / "report.pdf");
  touch(d.path / "report (1).pdf");
  // Both the plain name and number 1 are taken, so the search goes on to 2.
  EXPECT_EQ(free_file_path(d.path, "report.pdf"), d.path / "report (2).pdf");
  touch(d.path / ".bashrc");
  // The only dot comes first, so the whole name is stem and the number goes at its end.
  EXPECT_EQ(free_file_path(d.path, ".bashrc"), d.path / ".bashrc (1)");
  touch(d.path / "archive.tar.gz");
  EXPECT_EQ(free_file_path(d.path, "archive.tar.gz"), d.path / "archive.tar (1).gz");
  // A dangling link is taken too: nothing is ever written through it.
  ASSERT_EQ(::symlink("/nonexistent-target", (d.path / "link").c_str()), 0);
  EXPECT_EQ(free_file_path(d.path, "link"), d.path / "link (1)");
}

// 255 characters of 'ã' are 510 bytes, beyond what a Linux name holds; the stem is cut at a
// character boundary and each numbered name still fits.
TEST(FreeFilePath, CutsLongNamesToTheFolderLimit) {
  TempDir d;
  std::string stem;
  // 250 characters plus ".txt" make 254, so sanitize_file_name shortens nothing and the cut is
  // left to free_file_path.
  for (int i = 0; i < 250; ++i) stem += "\u00e3";
  std::string name = sanitize_file_name(stem + ".txt");
  // Each round creates the file it was offered, which forces the next number. Round 0 leaves 251
  // bytes for the stem, so 125 characters fit; round 1 leaves 247, so 123 fit. Both names come to
  // 254 bytes.
  for (int round = 0; round < 3; ++round) {
    fs::path p = free_file_path(d.path, name);
    std::string leaf = p.filename().string();
    EXPECT_LE(leaf.size(), 255u);
    EXPECT_TRUE(leaf.ends_with(".txt")) << leaf;
    EXPECT_EQ(cut_utf8(leaf, leaf.size()), leaf);
    // O_EXCL makes the open fail if the offered name was in fact taken.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << leaf;
    ::close(fd);
    if (round > 0) {
      EXPECT_TRUE(leaf.ends_with(" (" + std::to_string(round) + ").txt")) << leaf;
    }
  }
  // An extension that alone passes the limit is cut with the rest.
  std::string long_ext = "a." + std::string(300, 'e');
  // The extension has 301 bytes and leaves no room for a stem, so candidate cuts the joined name
  // at 255.
  fs::path p = free_file_path(d.path, long_ext);
  EXPECT_LE(p.filename().string().size(), 255u);
}

TEST(CutUtf8, NeverSplitsACharacter) {
  // The string is four bytes long with 'ã' in the middle two: a limit of 2 falls inside it, a
  // limit of 3 right behind it.
  EXPECT_EQ(cut_utf8("a\u00e3b", 2), "a");
  EXPECT_EQ(cut_utf8("a\u00e3b", 3), "a\u00e3");
  // A four-byte character that doesn't fit leaves nothing, not a fragment.
  EXPECT_EQ(cut_utf8("\U0001F600", 3), "");
  EXPECT_EQ(cut_utf8("abc", 10), "abc");
}

TEST(TempFile, ExclusivePrivateAndUnique) {
  TempDir d;
  auto a = create_temp_file(d.path, 1);
  // Same id and same process, so only the random digits can tell the two names apart.
  auto b = create_temp_file(d.path, 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  std::string leaf = a->path().filename().string();
  EXPECT_TRUE(leaf.starts_with(".corvantis-1-" + std::to_string(::getpid()) + "-")) << leaf;
  EXPECT_TRUE(leaf.ends_with(".part"));
  // The tail adds one dash, 16 hex digits and the 5 characters of ".part".
  EXPECT_EQ(leaf.size(), std::string(".corvantis-1-").size() + std::to_string(::getpid()).size() + 1 + 16 + 5);
  struct stat st;
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(a->write_all("one", 3));
  ASSERT_TRUE(b->write_all("two", 3));
  a->close();
  b->close();
  EXPECT_EQ(read_file(a->path()), "one");
  EXPECT_EQ(read_file(b->path()), "two");
  a->discard();
  EXPECT_FALSE(fs::exists(a->path()));
}

// What a killed host leaves: its temporary files, which no later transfer finishes. Only
// files of the program's own pattern, older than the start and whose process is gone, go.
TEST(TempFile, StaleOnesAreSwept) {
  TempDir d;
  auto mine = create_temp_file(d.path, 1);  // a live transfer of this process
  ASSERT_TRUE(mine);
  // Fits the pattern, and goes only if process_exists finds no process with this pid.
  const std::string gone = ".corvantis-2-4194304-0123456789abcdef.part";
  std::ofstream(d.path / gone) << "half";
  // Near misses, one rule each: 'g' is no hex digit, 'x' is no numeric id, the prefix is absent,
  // and text follows ".part".
  for (const char* other : {".corvantis-2-4194304-0123456789abcdeg.part", ".corvantis-x-4194304-0123456789abcdef.part",
                            "report.part", ".corvantis-2-4194304-0123456789abcdef.part.txt"})
    std::ofstream(d.path / other) << "not ours";
  // This folder and the link below have matching names but aren't regular files, so they must
  // stay.
  fs::create_directory(d.path / ".corvantis-3-4194304-0123456789abcdef.part");
  fs::create_symlink(d.path / "report.part", d.path / ".corvantis-4-4194304-0123456789abcdef.part");
  // One second ahead, so that files written just now count as older than the start.
  const auto start = fs::file_time_type::clock::now() + std::chrono::seconds(1);
  std::vector<long> asked;
  auto alive = [&](long pid) {
    asked.push_back(pid);
    return link::process_exists(pid);
  };

  // Written after the start: a transfer of someone running now.
  EXPECT_EQ(sweep_stale_temp_files(d.path, fs::file_time_type::clock::now() - std::chrono::hours(1), alive), 0u);
  EXPECT_EQ(sweep_stale_temp_files(d.path, start, alive), 1u);
  EXPECT_FALSE(fs::exists(d.path / gone));
  EXPECT_TRUE(fs::exists(mine->path()));
  // The first sweep found all files too new and asked about no pid, so the live transfer is asked
  // about once, in the second.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), static_cast<long>(::getpid())), 1);
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path)) ++left;
  // The live file, four near misses, the folder and the link.
  EXPECT_EQ(left, 7u);
  mine->discard();
}

TEST(TempFile, MissingFolderIsAnError) {
  TempDir d;
  auto r = create_temp_file(d.path / "absent", 3);
  ASSERT_FALSE(r);
  // The errno of the failed folder open survives the added context.
  EXPECT_EQ(r.error().os_errno(), ENOENT);
}

TEST(SaveTempFile, NeverReplacesAndTakesTheUmask) {
  TempDir d;
  touch(d.path / "report.pdf", "old");
  auto t = create_temp_file(d.path, 7);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->write_all("new", 3));
  // Set after the file was created, so only the save sees it: 0666 without 027 is 0640, the mode
  // checked below.
  mode_t old_mask = ::umask(027);
  auto saved = save_temp_file(*t, "report.pdf");
  ::umask(old_mask);
  // The old mask is back by now, so a failure that leaves the test here can't affect later ones.
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(*saved, d.path / "report (1).pdf");
  EXPECT_EQ(read_file(d.path / "report.pdf"), "old");
  EXPECT_EQ(read_file(*saved), "new");
  // The object keeps its temporary path after the save, which shows that the file was moved, not
  // copied.
  EXPECT_FALSE(fs::exists(t->path()));
  struct stat st;
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A file that appears at the chosen name between the look and the move stays untouched.
  touch(d.path / "src", "moved");
  touch(d.path / "dst", "there first");
  // Calls the rename directly, as the moment between look and move can't be timed from a test.
  auto r = rename_no_replace(d.path / "src", d.path / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno(), EEXIST);
  EXPECT_EQ(read_file(d.path / "dst"), "there first");
  EXPECT_EQ(read_file(d.path / "src"), "moved");
}

}  // namespace
}  // namespace tessary::link
