#include "link/host/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "link/files/test_dir.h"
#include "link/host/files/test_session.h"

namespace tessary::proto {
void PrintTo(const HostMsg::FileResult& r, std::ostream* os) {
  *os << "{" << r.id << ", " << file_state_name(r.state) << ", " << r.path.value_or("-") << ", " << r.detail.value_or("-") << "}";
}
}  // namespace tessary::proto

namespace tessary::link {
namespace {
namespace fs = std::filesystem;
using testing::as;
using testing::FileSession;
using testing::read_file;
using testing::TestDir;
using FileResult = proto::HostMsg::FileResult;

proto::Bytes bytes(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FileResult> results(const std::vector<proto::HostMsg>& ms) {
  std::vector<FileResult> out;
  for (const auto& m : ms)
    if (auto r = as<FileResult>(m)) out.push_back(*r);
  return out;
}

FileResult failed(std::uint32_t id, std::string detail, std::optional<std::string> path = std::nullopt) {
  return FileResult{id, proto::FileState::Failed, std::move(path), std::move(detail)};
}

struct FilesTest : ::testing::Test {
  rt::Runtime rt;
  TestDir dir;
  fs::path uploads() const { return dir.path / "Downloads" / "Corvantis"; }
  FilePlaces places() const { return FilePlaces{uploads(), {{"Downloads", dir.path / "Downloads"}}, {"/"}}; }
};

TEST_F(FilesTest, UploadsSaveFailAndClean) {
  FileSession s(rt, places());
  fs::path up = uploads();
  // Empty, exact, and two of the same name beside an existing one.
  s.send(proto::FileOpenMsg{1, "empty.txt", 0});
  s.send(proto::FileCloseMsg{1});
  s.send(proto::FileOpenMsg{2, "report.pdf", 6});
  s.send(proto::FileOpenMsg{3, "report.pdf", 3});
  s.send(proto::FileDataMsg{2, bytes("abc")});
  s.send(proto::FileDataMsg{3, bytes("xyz")});
  s.send(proto::FileDataMsg{2, bytes("def")});
  s.send(proto::FileCloseMsg{3});
  s.send(proto::FileCloseMsg{2});
  // One byte too many: the upload is gone and what follows for it is ignored.
  s.send(proto::FileOpenMsg{4, "big.bin", 2});
  s.send(proto::FileDataMsg{4, bytes("ab")});
  s.send(proto::FileDataMsg{4, bytes("c")});
  s.send(proto::FileDataMsg{4, bytes("d")});
  s.send(proto::FileCloseMsg{4});
  // Short.
  s.send(proto::FileOpenMsg{5, "short.bin", 20});
  s.send(proto::FileDataMsg{5, bytes("0123456789")});
  s.send(proto::FileCloseMsg{5});
  // A Windows path with a device name.
  s.send(proto::FileOpenMsg{6, "..\\..\\Windows\\con.txt", 1});
  s.send(proto::FileDataMsg{6, bytes("!")});
  s.send(proto::FileCloseMsg{6});
  // Cancelled, and a second open of an id in progress changes nothing.
  s.send(proto::FileOpenMsg{7, "gone.txt", 5});
  s.send(proto::FileOpenMsg{7, "other.txt", 1});
  s.send(proto::FileDataMsg{7, bytes("12")});
  s.send(proto::ControllerMsg::FileCancel{7});
  s.send(proto::FileCloseMsg{7});

  auto saved = [&](std::uint32_t id, const char* name) {
    return FileResult{id, proto::FileState::Saved, (up / name).string(), std::nullopt};
  };
  std::vector<FileResult> want = {
      saved(1, "empty.txt"),
      saved(3, "report.pdf"),
      saved(2, "report (1).pdf"),
      failed(4, "can't write: more data than the announced size"),
      failed(5, "incomplete: got 10 of 20 bytes"),
      saved(6, "_con.txt"),
  };
  EXPECT_EQ(results(s.take()), want);
  EXPECT_EQ(read_file(up / "report.pdf"), "xyz");
  EXPECT_EQ(read_file(up / "report (1).pdf"), "abcdef");
  EXPECT_EQ(names_in(up), (std::vector<std::string>{"_con.txt", "empty.txt", "report (1).pdf", "report.pdf"}));
}

TEST_F(FilesTest, UploadLimitAndSessionEnd) {
  FileSession s(rt, places());
  for (std::uint32_t id = 1; id <= 17; ++id) s.send(proto::FileOpenMsg{id, "part.bin", 10});
  s.send(proto::FileDataMsg{1, bytes("half")});
  EXPECT_EQ(results(s.take()), std::vector<FileResult>{failed(17, "too many uploads at once")});
  EXPECT_EQ(names_in(uploads()).size(), 16u);
  // Ending the session mid-upload leaves no temporary file behind.
  s.end();
  EXPECT_TRUE(names_in(uploads()).empty());
}

// Upload ids restart at 1 in every session: two sessions sending id 1 into one folder at the
// same time keep their bytes apart and each get a name of their own.
TEST_F(FilesTest, TwoSessionsWithTheSameIdKeepTheirFilesApart) {
  FileSession a(rt, places()), b(rt, places());
  a.send(proto::FileOpenMsg{1, "same.txt", 6});
  b.send(proto::FileOpenMsg{1, "same.txt", 6});
  a.send(proto::FileDataMsg{1, bytes("aaa")});
  b.send(proto::FileDataMsg{1, bytes("bbb")});
  a.send(proto::FileDataMsg{1, bytes("AAA")});
  b.send(proto::FileDataMsg{1, bytes("BBB")});
  a.send(proto::FileCloseMsg{1});
  b.send(proto::FileCloseMsg{1});
  auto ra = results(a.take()), rb = results(b.take());
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(read_file(*ra[0].path), "aaaAAA");
  EXPECT_EQ(read_file(*rb[0].path), "bbbBBB");
  EXPECT_NE(ra[0].path, rb[0].path);
}

// Names of 255 characters take up to 1020 bytes; the saved name is cut to what the folder
// holds, with room for the number of a taken name.
TEST_F(FilesTest, LongNamesAreSavedWithinTheFolderLimit) {
  FileSession s(rt, places());
  std::string name;
  for (int i = 0; i < 250; ++i) name += "\u00e3";
  for (std::uint32_t id = 1; id <= 2; ++id) {
    s.send(proto::FileOpenMsg{id, name + ".txt", 1});
    s.send(proto::FileDataMsg{id, bytes("x")});
    s.send(proto::FileCloseMsg{id});
  }
  auto rs = results(s.take());
  ASSERT_EQ(rs.size(), 2u);
  for (const auto& r : rs) {
    ASSERT_EQ(r.state, proto::FileState::Saved) << *r.detail;
    EXPECT_LE(fs::path(*r.path).filename().string().size(), 255u);
    EXPECT_TRUE(r.path->ends_with(".txt"));
  }
  EXPECT_TRUE(rs[1].path->ends_with(" (1).txt"));
}

TEST_F(FilesTest, UploadFolderThatCantBeMade) {
  std::ofstream(dir.path / "Downloads") << "a file where the folder should be";
  FileSession s(rt, places());
  s.send(proto::FileOpenMsg{1, "a.txt", 1});
  auto rs = results(s.take());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0], failed(1, fmt::format("can't create {}: Not a directory (20)", uploads().string())));
}

TEST_F(FilesTest, Downloads) {
  fs::create_directories(dir.path / "folder");
  std::ofstream(dir.path / "empty");
  std::string chunk(kFileChunk, 'c');
  std::ofstream(dir.path / "exact", std::ios::binary) << chunk;
  std::string big(kFileChunk * 2 + 5, 'b');
  std::ofstream(dir.path / "big.bin", std::ios::binary) << big;
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  FileSession s(rt, places());
  auto p = [&](const char* n) { return (dir.path / n).string(); };

  s.send(proto::ControllerMsg::Download{1, p("empty")});
  s.send(proto::ControllerMsg::Download{2, p("exact")});
  s.send(proto::ControllerMsg::Download{3, p("big.bin")});
  s.send(proto::ControllerMsg::Download{4, p("folder")});
  s.send(proto::ControllerMsg::Download{5, p("absent")});
  // A FIFO would block the reading thread forever; a NUL would cut the path short.
  s.send(proto::ControllerMsg::Download{6, p("fifo")});
  s.send(proto::ControllerMsg::Download{7, p("empty") + std::string(1, '\0') + "x"});
  // The kernel's files (proc, sysfs): /proc/self would be the host's own process, not the user's.
  s.send(proto::ControllerMsg::Download{8, "/proc/self/maps"});

  std::map<std::uint32_t, std::string> content;
  std::map<std::uint32_t, std::vector<std::size_t>> chunks;
  std::map<std::uint32_t, std::uint64_t> opened;
  std::set<std::uint32_t> closed;
  std::vector<FileResult> fails;
  ASSERT_TRUE(s.wait_for([&](const std::vector<proto::HostMsg>& ms) {
    content.clear(), chunks.clear(), opened.clear(), closed.clear();
    for (const auto& m : ms) {
      if (auto o = as<proto::HostMsg::FileOpen>(m)) opened[o->id] = o->size;
      if (auto d = as<proto::HostMsg::FileData>(m)) {
        content[d->id].append(d->data.begin(), d->data.end());
        chunks[d->id].push_back(d->data.size());
      }
      if (auto c = as<proto::HostMsg::FileClose>(m)) closed.insert(c->id);
    }
    fails = results(ms);
    return closed.size() == 3 && fails.size() == 5;
  }));
  EXPECT_EQ(opened, (std::map<std::uint32_t, std::uint64_t>{{1, 0}, {2, kFileChunk}, {3, big.size()}}));
  EXPECT_FALSE(chunks.contains(1));
  EXPECT_EQ(chunks[2], std::vector<std::size_t>{kFileChunk});
  EXPECT_EQ(content[3], big);
  std::sort(fails.begin(), fails.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(fails, (std::vector<FileResult>{failed(4, "it's a folder", p("folder")),
                                            failed(5, "No such file or directory (2)", p("absent")),
                                            failed(6, "it isn't a regular file", p("fifo")),
                                            failed(7, "Invalid argument (22)", p("empty") + std::string(1, '\0') + "x"),
                                            failed(8, "it isn't a regular file", "/proc/self/maps")}));
}

// Downloads wait on a full queue; the ninth is refused; a newer request for an id starts over;
// a cancelled or ended download sends nothing more.
TEST_F(FilesTest, DownloadTableAndAborts) {
  std::string big(8 << 20, 'z');
  std::ofstream(dir.path / "big", std::ios::binary) << big;
  FileSession s(rt, places());
  std::string p = (dir.path / "big").string();
  for (std::uint32_t id = 1; id <= 8; ++id) s.send(proto::ControllerMsg::Download{id, p});
  s.send(proto::ControllerMsg::Download{9, p});
  s.send(proto::ControllerMsg::Download{1, p});  // would replace one of eight: refused too
  // Only the refusals can be in the control row while nobody drains the bulk row.
  ASSERT_TRUE(rt::testing::eventually([&] { return s.queue->row(SendQueue::kControlRow).entry_count() == 2; }));
  std::vector<FileResult> refused;
  while (auto f = s.queue->row(SendQueue::kControlRow).try_next())
    refused.push_back(*as<FileResult>(*proto::decode_host_msg(proto::ByteView((*f)->data() + 4, (*f)->size() - 4))));
  EXPECT_EQ(refused, (std::vector<FileResult>{failed(9, "too many downloads at once"), failed(1, "too many downloads at once")}));

  // Cancel 1..7; 8 runs on; a new 9 takes a free place.
  for (std::uint32_t id = 1; id <= 7; ++id) s.send(proto::ControllerMsg::FileCancel{id});
  s.send(proto::ControllerMsg::Download{9, p});
  std::map<std::uint32_t, std::uint64_t> got;
  std::set<std::uint32_t> closed;
  ASSERT_TRUE(s.wait_for([&](const std::vector<proto::HostMsg>& ms) {
    got.clear(), closed.clear();
    for (const auto& m : ms) {
      if (auto d = as<proto::HostMsg::FileData>(m)) got[d->id] += d->data.size();
      if (auto c = as<proto::HostMsg::FileClose>(m)) closed.insert(c->id);
    }
    return closed.size() == 2;
  }));
  EXPECT_EQ(closed, (std::set<std::uint32_t>{8, 9}));
  EXPECT_EQ(got[8], big.size());
  EXPECT_EQ(got[9], big.size());
  for (std::uint32_t id = 1; id <= 7; ++id) EXPECT_LT(got[id], big.size()) << id;
  EXPECT_TRUE(results(s.seen).size() == 0);

  // A session that ends mid-download sends nothing more. Nobody drains the queue until then, so
  // the download waits on a full bulk row: a drain running beside it could let the whole file
  // through first (it did, in a full run).
  s.take();
  s.send(proto::ControllerMsg::Download{20, p});
  ASSERT_TRUE(rt::testing::eventually([&] { return s.queue->row(SendQueue::kBulkRow).entry_count() > 4; }));
  s.end();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.take();
  auto has = [&](auto is) { return std::any_of(s.seen.begin(), s.seen.end(), is); };
  EXPECT_TRUE(has([](auto& m) { return as<proto::HostMsg::FileOpen>(m) && as<proto::HostMsg::FileOpen>(m)->id == 20; }));
  EXPECT_FALSE(has([](auto& m) { return as<proto::HostMsg::FileClose>(m) && as<proto::HostMsg::FileClose>(m)->id == 20; }));
}

// One FileCancel ends an upload and a download of the same id; a second Download of a running
// id stops the first transfer where it is and starts over.
TEST_F(FilesTest, CancelBothAndNewerDownloadWins) {
  std::string big(8 << 20, 'y');
  std::ofstream(dir.path / "big", std::ios::binary) << big;
  std::string p = (dir.path / "big").string();
  // Download 5 must still be running when it is cancelled, however long 6 takes to open its
  // file while the test drains the queue: a sparse 1 GiB file that takes seconds to drain.
  std::ofstream(dir.path / "huge", std::ios::binary).close();
  std::filesystem::resize_file(dir.path / "huge", std::uintmax_t{1} << 30);
  FileSession s(rt, places());
  s.send(proto::FileOpenMsg{5, "up.bin", 10});
  s.send(proto::ControllerMsg::Download{5, (dir.path / "huge").string()});
  s.send(proto::ControllerMsg::Download{6, p});
  ASSERT_TRUE(rt::testing::eventually([&] { return s.queue->row(SendQueue::kBulkRow).entry_count() > 4; }));
  // The first download of 6 is under way (its FileOpen is out) before it is asked for again: one
  // that hasn't opened its file yet is replaced before it sends anything (on a busy machine).
  ASSERT_TRUE(s.wait_for([](const std::vector<proto::HostMsg>& ms) {
    return std::any_of(ms.begin(), ms.end(), [](const proto::HostMsg& m) {
      auto o = as<proto::HostMsg::FileOpen>(m);
      return o && o->id == 6;
    });
  }));
  s.send(proto::ControllerMsg::FileCancel{5});
  EXPECT_TRUE(names_in(uploads()).empty());
  s.send(proto::ControllerMsg::Download{6, p});
  std::map<std::uint32_t, int> opens, closes;
  auto count = [&](const std::vector<proto::HostMsg>& ms) {
    opens.clear(), closes.clear();
    for (const auto& m : ms) {
      if (auto o = as<proto::HostMsg::FileOpen>(m)) ++opens[o->id];
      if (auto c = as<proto::HostMsg::FileClose>(m)) ++closes[c->id];
    }
    return closes[6] >= 1;
  };
  ASSERT_TRUE(s.wait_for(count));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.take();
  count(s.seen);
  EXPECT_EQ(opens[6], 2);
  EXPECT_EQ(closes[6], 1);
  EXPECT_EQ(closes[5], 0);
  EXPECT_TRUE(results(s.seen).empty());
}

TEST_F(FilesTest, NobodyAtTheConsole) {
  std::ofstream(dir.path / "f") << "x";
  FileSession s(rt, places(), FileRights::nobody());
  s.send(proto::FileOpenMsg{1, "a.txt", 1});
  s.send(proto::ControllerMsg::Download{2, (dir.path / "f").string()});
  s.send(proto::ControllerMsg::ListDir{dir.path.string()});
  ASSERT_TRUE(s.wait_for([](const auto& ms) { return ms.size() == 3; }));
  auto rs = results(s.seen);
  std::sort(rs.begin(), rs.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(rs, (std::vector<FileResult>{failed(1, std::string(kNoConsoleUser)),
                                         failed(2, std::string(kNoConsoleUser), (dir.path / "f").string())}));
  for (const auto& m : s.seen)
    if (auto l = as<proto::HostMsg::DirList>(m)) {
      EXPECT_EQ(l->listing.error, std::string(kNoConsoleUser));
    }
  EXPECT_FALSE(fs::exists(uploads()));
}

// The tests run as root; the file threads take a uid that owns nothing, so root's files stay
// out of reach and what they create belongs to that user.
TEST_F(FilesTest, FileWorkHasTheConsoleUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  constexpr unsigned kUid = 54321, kGid = 54321;
  FileUser nobody_owns{kUid, kGid, {}};
  fs::create_directories(dir.path / "private");
  ::chmod((dir.path / "private").c_str(), 0700);
  std::ofstream(dir.path / "secret") << "root only";
  ::chmod((dir.path / "secret").c_str(), 0600);
  ::chmod(dir.path.c_str(), 0755);
  fs::path mine = dir.path / "mine";
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), kUid, kGid), 0);

  {
    // Uploads into a root folder fail; the listing and the download of root's things too.
    FileSession s(rt, places(), FileRights::as_user(nobody_owns));
    s.send(proto::FileOpenMsg{1, "a.txt", 1});
    s.send(proto::ControllerMsg::ListDir{(dir.path / "private").string()});
    s.send(proto::ControllerMsg::Download{2, (dir.path / "secret").string()});
    ASSERT_TRUE(s.wait_for([](const auto& ms) { return ms.size() == 3; }));
    auto rs = results(s.seen);
    std::sort(rs.begin(), rs.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0], failed(1, fmt::format("can't create {}: Permission denied (13)", uploads().string())));
    EXPECT_EQ(rs[1], failed(2, "Permission denied (13)", (dir.path / "secret").string()));
    for (const auto& m : s.seen)
      if (auto l = as<proto::HostMsg::DirList>(m)) {
        EXPECT_EQ(l->listing.error, "Permission denied (13)");
      }
  }
  {
    // Into the user's own folder: saved, and owned by the user.
    FilePlaces own{mine / "Corvantis", {}, {}};
    FileSession s(rt, own, FileRights::as_user(nobody_owns));
    s.send(proto::FileOpenMsg{1, "a.txt", 1});
    s.send(proto::FileDataMsg{1, bytes("u")});
    s.send(proto::FileCloseMsg{1});
    auto rs = results(s.take());
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_EQ(rs[0].state, proto::FileState::Saved) << rs[0].detail.value_or("");
    struct stat st;
    ASSERT_EQ(::stat(rs[0].path->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_gid, kGid);
  }
  // The rest of the process is still root.
  EXPECT_EQ(::access((dir.path / "secret").c_str(), R_OK), 0);
}

TEST(FileRightsFor, WhoseRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "the choices below are root's";
  EXPECT_EQ(file_rights_for(std::nullopt).kind, FileRights::Kind::Nobody);
  EXPECT_EQ(file_rights_for(0).kind, FileRights::Kind::Process);
  auto nobody = file_rights_for(65534);  // Debian's "nobody"
  ASSERT_EQ(nobody.kind, FileRights::Kind::User);
  EXPECT_EQ(nobody.user.uid, 65534u);
  EXPECT_EQ(nobody.user.gid, 65534u);
  EXPECT_EQ(file_rights_for(54321).kind, FileRights::Kind::Nobody);  // no such account
}

}  // namespace
}  // namespace tessary::link
