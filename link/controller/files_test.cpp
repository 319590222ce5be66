/*
 * Drives the download table with hand-made host messages and checks the events the console
 * receives, the names left in the folder and the bytes in the files. The Session helper plays
 * request, open, data and close in a host's order and runs the save inline, so results can be read
 * right after a close. One test takes the awaited path through the blocking pool instead. Hidden
 * temporary files show up in the folder listings, which is how leftovers are caught. One test
 * lowers a limit of the whole process and has to restore it before its checks.
 */
#include "link/controller/files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "link/files/test_dir.h"

#include "base/rt/test_util.h"
#include "link/console/recording_tx.h"

namespace tessary::link {
namespace {
namespace fs = std::filesystem;
using proto::FileState;
using Result_ = SessionEvent::FileResult;

using testing::read_file;
using TempDir = testing::TestDir;

// Sorted because directory iteration has no fixed order, and the tests compare whole lists.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
proto::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Expects valid padded Base64, whose length is a multiple of 4.
std::string base64_decode(std::string_view s) {
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YWI=" gives n = 3; one "=" takes off 1,
  // which leaves the 2 bytes of "ab".
  out.resize(static_cast<std::size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
  return out;
}

// One session's downloads, its console double, and the receiver's way of running a close.
struct Session {
  std::shared_ptr<testing::RecordingConsole> console = std::make_shared<testing::RecordingConsole>();
  // Must stay below console, since members are initialised in order of declaration. The 5 has to
  // match the one passed to console->events, or the tests would look at another channel.
  ConsoleSink sink{console, 5};
  Downloads downloads;
  explicit Session(std::optional<fs::path> base) : downloads(std::move(base)) {}

  // With ask set to false the host opens a file on its own. An id asked for earlier stays expected
  // until its download ends, so such an open still counts while the first one runs.
  void open(std::uint32_t id, std::string name, std::uint64_t size, bool ask = true) {
    if (ask) downloads.expect_download(id);
    downloads.on_file_open(sink, {id, std::move(name), size});
  }
  void data(std::uint32_t id, std::string_view d) { downloads.on_file_data(sink, {id, bytes(d)}); }
  // Runs the save on the calling thread, so the fileResult is there on return. An unknown id gives
  // no save and no event; an incomplete file has already been reported by on_file_close.
  void close(std::uint32_t id) {
    if (auto save = downloads.on_file_close(sink, {id})) finish_download(std::move(*save), sink);
  }
  std::vector<SessionEvent> events() const { return console->events(5); }
  // Searches from the newest event back, so a later result hides earlier ones. An empty return
  // means no fileResult was sent at all.
  std::optional<Result_> last_result() const {
    auto ev = events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it)
      if (auto r = it->get<Result_>()) return *r;
    return std::nullopt;
  }
};

TEST(Downloads, SavedFilesTakeFreeNames) {
  TempDir d;
  std::ofstream(d.path / "report.pdf") << "old";
  Session s(d.path);
  // report.pdf is taken from the start, so the first save becomes "report (1).pdf"; the second
  // finds both names taken and becomes "report (2).pdf".
  for (int i = 1; i <= 2; ++i) {
    s.open(i, "report.pdf", 3);
    s.data(i, "new");
    s.close(i);
    auto r = s.last_result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, FileState::Saved);
    EXPECT_EQ(r->path, (d.path / fmt::format("report ({}).pdf", i)).string());
    EXPECT_EQ(r->detail, std::nullopt);
  }
  EXPECT_EQ(read_file(d.path / "report.pdf"), "old");
  EXPECT_EQ(read_file(d.path / "report (2).pdf"), "new");
  EXPECT_EQ(listing(d.path), (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report.pdf"}));
  // The event sequence of one download.
  auto ev = s.events();
  // Two downloads with three events each: incoming, one progress, result.
  ASSERT_EQ(ev.size(), 6u);
  // Carries the announced name, not "report (1).pdf", because the free name is chosen only at the
  // save.
  EXPECT_EQ(ev[0], SessionEvent(SessionEvent::FileIncoming{1, "report.pdf", 3}));
  EXPECT_EQ(ev[1], SessionEvent(SessionEvent::FileProgress{1, 3}));
}

// The receiver's path: the close is awaited, the save runs on the runtime's blocking pool.
TEST(Downloads, ReceiverSavesOnTheBlockingPool) {
  TempDir d;
  Session s(d.path);
  rt::Runtime runtime;
  s.open(1, "r.txt", 2);
  s.data(1, "ok");
  rt::testing::run_on(runtime, handle_file_close(s.downloads, s.sink, {1}));
  EXPECT_EQ(s.last_result(), Result_(1, FileState::Saved, (d.path / "r.txt").string(), std::nullopt));
  EXPECT_EQ(read_file(d.path / "r.txt"), "ok");
  // Not on a runtime: the save can't run, and the temporary file goes.
  s.open(2, "n.txt", 0);
  // A bare io_context isn't the project's runtime, so rt::blocking hands back an error and
  // handle_file_close discards the file itself. The announced size of 0 makes the download
  // complete without any data, so the close does reach the save.
  asio::io_context io;
  asio::co_spawn(io, handle_file_close(s.downloads, s.sink, {2}), asio::detached);
  io.run();
  auto r = s.last_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::Failed);
  ASSERT_TRUE(r->detail);
  EXPECT_TRUE(r->detail->starts_with("can't save: ")) << *r->detail;
  // Neither n.txt nor its temporary file may be left.
  EXPECT_EQ(listing(d.path), std::vector<std::string>{"r.txt"});
}

// Each row gets its own folder and session. An empty result means that no fileResult may be sent,
// which is how ignored messages are told from failed ones.
TEST(Downloads, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void(Session&)> run;
    std::optional<Result_> result;  // the last fileResult
    std::vector<std::string> files;  // the base folder afterwards
  } cases[] = {
      {"0 bytes is saved empty", [](Session& s) { s.open(1, "empty.bin", 0); s.close(1); },
       Result_{1, FileState::Saved, "empty.bin", std::nullopt}, {"empty.bin"}},
      {"more than announced", [](Session& s) { s.open(1, "a", 100); s.data(1, std::string(120, 'x')); s.close(1); },
       Result_{1, FileState::Failed, std::nullopt, "incomplete: got 120 of 100 bytes"}, {}},
      {"more than announced fails as soon as it passes the size, before any close",
       [](Session& s) {
         // The first 60 bytes fit into 100; the second 60 bring the count to 120, and on_file_data
         // ends the download there without a close.
         s.open(1, "a", 100);
         s.data(1, std::string(60, 'x'));
         s.data(1, std::string(60, 'x'));
       },
       Result_{1, FileState::Failed, std::nullopt, "incomplete: got 120 of 100 bytes"}, {}},
      {"fewer than announced", [](Session& s) { s.open(1, "a", 20); s.data(1, std::string(10, 'x')); s.close(1); },
       Result_{1, FileState::Failed, std::nullopt, "incomplete: got 10 of 20 bytes"}, {}},
      {"host result for a running download",
       [](Session& s) { s.open(1, "a", 20); s.downloads.on_file_result(s.sink, {1, FileState::Cancelled, "p", std::nullopt}); },
       Result_{1, FileState::Failed, std::nullopt, "failed"}, {}},
      {"host result with a detail",
       [](Session& s) { s.open(1, "a", 20); s.downloads.on_file_result(s.sink, {1, FileState::Failed, std::nullopt, "gone"}); },
       Result_{1, FileState::Failed, std::nullopt, "gone"}, {}},
      {"host result for another id is passed on",
       [](Session& s) { s.downloads.on_file_result(s.sink, {9, FileState(7), "C:\\x", "d"}); },
       Result_{9, FileState(7), "C:\\x", "d"}, {}},
      {"data and close for an unknown id are ignored", [](Session& s) { s.data(3, "x"); s.close(3); }, std::nullopt, {}},
      {"an unrequested FileOpen is ignored", [](Session& s) { s.open(4, "planted.exe", 1, false); s.data(4, "x"); s.close(4); },
       std::nullopt, {}},
      {"a FileOpen after the download ended is ignored",
       [](Session& s) {
         // The finished download takes id 1 off the expected list. Clearing the console drops its
         // Saved event, so whatever last_result finds must come from the late open.
         s.open(1, "a", 1);
         s.data(1, "x");
         s.close(1);
         s.console->clear();
         s.open(1, "again", 1, false);
         s.data(1, "y");
         s.close(1);
       },
       std::nullopt, {"a"}},
      {"a cancelled download ends too",
       [](Session& s) {
         // take_download also takes the id off the expected list, so the second open is ignored.
         // It sends no event and deletes nothing, which leaves the discard to the caller.
         s.open(1, "a", 2);
         if (auto d = s.downloads.take_download(1)) d->file->discard();
         s.open(1, "b", 1, false);
       },
       std::nullopt, {}},
  };
  for (auto& c : cases) {
    // Declared before the session so that it is destroyed after it: the table can still discard
    // its temporary files while the folder exists.
    TempDir d;
    Session s(d.path);
    c.run(s);
    auto r = s.last_result();
    // Saved paths are compared by their file name.
    if (r && r->state == FileState::Saved && r->path) r->path = fs::path(*r->path).filename().string();
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(listing(d.path), c.files) << c.what;
  }
}

TEST(Downloads, SecondOpenWithTheSameIdStartsOver) {
  TempDir d;
  Session s(d.path);
  s.open(1, "a.txt", 3);
  s.data(1, "ab");
  // The new entry counts from 0, so "xyz" makes 3 of 3 bytes. Had the count gone on from "ab", it
  // would be 5 of 3 and fail.
  s.open(1, "a.txt", 3);
  s.data(1, "xyz");
  s.close(1);
  // The earlier partial file stays under its temporary name.
  auto files = listing(d.path);
  ASSERT_EQ(files.size(), 2u);
  // The temporary name starts with a dot, which sorts before "a.txt", so it comes first. rfind
  // from position 0 tests for a prefix.
  EXPECT_EQ(files[0].rfind(".corvantis-1-", 0), 0u);
  EXPECT_EQ(read_file(d.path / files[0]), "ab");
  EXPECT_EQ(read_file(d.path / "a.txt"), "xyz");
}

// A real write failure: the file-size limit makes write() fail with EFBIG.
TEST(Downloads, AfterAWriteFailureLaterMessagesAreIgnored) {
  TempDir d;
  Session s(d.path);
  s.open(1, "a", 20);
  s.data(1, "abcd");
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored because its default action would end the process before write() could
  // report the error.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The file already holds 4 bytes, so a limit of 6 leaves room for 2 of the next 6. Only the soft
  // limit changes, so it can be raised again without privileges.
  small.rlim_cur = 6;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  s.data(1, "efghij");
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The old limit is back before this point, so a failing assertion can't leave it lowered for
  // later tests.
  auto r = s.last_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::Failed);
  // The text and number are those of EFBIG on Linux.
  EXPECT_EQ(r->detail, "can't write: File too large (27)");
  EXPECT_FALSE(s.downloads.running(1));
  // The failure removed the entry, so the data and close that follow must add no event, not even a
  // second failure.
  std::size_t n = s.events().size();
  s.data(1, "klmnopqrst");
  s.close(1);
  EXPECT_EQ(s.events().size(), n);
  EXPECT_TRUE(listing(d.path).empty());
}

TEST(Downloads, WithoutABaseFolderChunksGoToTheConsole) {
  Session s(std::nullopt);
  std::string a(1000, '\0'), b = "tail";
  // 7 and 256 share no factor, so 1000 steps reach every byte value, zero included.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7);
  s.open(2, "x.bin", a.size() + b.size());
  s.data(2, a);
  s.data(2, b);
  s.close(2);
  auto ev = s.events();
  // Incoming, two chunks and the result; progress events are sent only when a file is written to a
  // folder.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0], SessionEvent(SessionEvent::FileIncoming{2, "x.bin", 1004}));
  auto c1 = ev[1].get<SessionEvent::FileChunk>(), c2 = ev[2].get<SessionEvent::FileChunk>();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(base64_decode(c1->data), a);
  // The 4 bytes of "tail" make one full group of three and one byte over, hence two padding signs.
  EXPECT_EQ(c2->data, "dGFpbA==");
  EXPECT_EQ(ev[3], SessionEvent(Result_{2, FileState::Saved, std::nullopt, std::nullopt}));
}

// A chunk the console refused (its queue full for a moment) is a hole in the file it rebuilds:
// the download fails there, and the host's later chunks and close change nothing.
TEST(Downloads, WithoutABaseFolderARefusedChunkFailsTheDownload) {
  // Refuses its second message only, like a queue that was full for that one moment.
  struct RefusesOne : testing::RecordingConsole {
    // Counts every message, not just chunks: the incoming event is 1, "ab" is 2, "cd" is 3 and
    // refused, and the failure event is 4 and gets through.
    int n = 0;
    bool send_msg(ConsoleMsg msg) override { return ++n == 3 ? false : RecordingConsole::send_msg(std::move(msg)); }
  };
  auto console = std::make_shared<RefusesOne>();
  ConsoleSink sink{console, 5};
  Downloads downloads(std::nullopt);
  downloads.expect_download(2);
  downloads.on_file_open(sink, {2, "x.bin", 6});
  // By the time "ef" arrives the entry is gone, so it is dropped, and the close below finds
  // nothing to save.
  for (std::string_view part : {"ab", "cd", "ef"}) downloads.on_file_data(sink, {2, bytes(part)});
  if (auto save = downloads.on_file_close(sink, {2})) finish_download(std::move(*save), sink);
  EXPECT_FALSE(downloads.running(2));
  auto ev = console->events(5);
  // The refused chunk isn't recorded, which leaves the incoming event, the chunk "ab" and the
  // failure.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], SessionEvent(SessionEvent::FileIncoming{2, "x.bin", 6}));
  EXPECT_EQ(ev[1].get<SessionEvent::FileChunk>()->data, "YWI=");
  auto r = ev[2].get<Result_>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::Failed);
  EXPECT_EQ(r->path, std::nullopt);
}

// The web console numbers files from 1 in every session: two sessions downloading id 1 into
// one folder at once must not share a temporary file.
TEST(Downloads, TwoSessionsWithTheSameIdGetIntactFiles) {
  TempDir d;
  Session s1(d.path), s2(d.path);
  s1.open(1, "one.txt", 8);
  s2.open(1, "two.txt", 8);
  // Writes take turns, so a shared temporary file would end up with both letters. Four parts of 2
  // bytes make up the 8 announced.
  for (int i = 0; i < 4; ++i) {
    s1.data(1, "aa");
    s2.data(1, "bb");
  }
  s1.close(1);
  s2.close(1);
  EXPECT_EQ(read_file(d.path / "one.txt"), "aaaaaaaa");
  EXPECT_EQ(read_file(d.path / "two.txt"), "bbbbbbbb");
}

// Links planted at the names the temporary files used to have get nothing written through them.
TEST(Downloads, PlantedLinksAreNotFollowed) {
  TempDir d, elsewhere;
  fs::path victim = elsewhere.path / "victim";
  std::ofstream(victim) << "precious";
  for (std::uint32_t id : {1u, 2u})
    fs::create_symlink(victim, d.path / fmt::format(".corvantis-{}-{}.part", id, ::getpid()));
  Session s(d.path);
  // Id 1 matches one of the planted links. If it were opened as the temporary file, these 5 bytes
  // would end up in the victim.
  s.open(1, "f", 5);
  s.data(1, "12345");
  s.close(1);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(d.path / "f"), "12345");
}

TEST(Downloads, SessionEndDeletesRunningTemporaryFiles) {
  TempDir d;
  {
    Session s(d.path);
    s.open(1, "f", 5);
    s.data(1, "12");
    // Shows that a temporary file did exist, so the empty listing after the scope proves the
    // destructor removed it.
    EXPECT_EQ(listing(d.path).size(), 1u);
  }
  EXPECT_TRUE(listing(d.path).empty());
}

TEST(Downloads, UnusableBaseFolderFailsAtOpen) {
  TempDir d;
  // A regular file can't have a subfolder, so creating the base folder fails for any user,
  // whatever the permissions.
  std::ofstream(d.path / "file") << "x";
  Session s(d.path / "file" / "sub");
  s.open(1, "f", 5);
  auto r = s.last_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::Failed);
  // Only the prefix is compared, since the rest is the system's error text.
  EXPECT_TRUE(r->detail->starts_with("can't create " + (d.path / "file" / "sub").string() + ": ")) << *r->detail;
  // The open failed before an entry was stored, so there is no download to close or cancel.
  EXPECT_FALSE(s.downloads.running(1));
}

}  // namespace
}  // namespace tessary::link
