// The console's calls and commands against an engine whose sessions are made by hand: what
// reaches the host's queue and channels, what the console hears back, and the engine's state.
#include "link/console/calls.h"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/console/recording_tx.h"
#include "link/controller/test_queue.h"
#include "link/controller/engine.h"
#include "link/controller/record.h"
#include "proto/media/media.h"
#include "link/controller/server_link.h"

namespace tessary::link {
namespace {

using proto::ControllerMsg;
using proto::Problem;
using proto::ProblemKind;
using rt::testing::eventually;
using namespace std::chrono_literals;
using ReplyResult = std::variant<ReplyValue, Problem>;

// A session in the table without a task: its queue and channels are read by the test.
struct HandSession {
  // Shared with the engine's table, so the test can still look at the session after a disconnect
  // has taken it out.
  std::shared_ptr<ControllerSession> s = std::make_shared<ControllerSession>();
  rt::Receiver<proto::Bytes> clipboard;
  rt::Receiver<FileLaneMsg> files;
  // Set only when the session was added with a microphone.
  std::optional<rt::Receiver<proto::Bytes>> mic;
  // Pairs of sequence number and arrival time, in the order the session's AckState sent them.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> acks_sent;

  // Empties the queue, so each call gives only what came since the last one.
  std::vector<ControllerMsg> queued() { return testing::drain(*s->queue); }
  // The next message on the file channel, decoded from its frame; what the progress report
  // takes from beside the frame must agree with it.
  std::optional<ControllerMsg> next_file() {
    auto f = files.try_recv();
    if (!f) return std::nullopt;
    // The decoder takes the frame without its first four bytes.
    auto m = proto::decode_controller_msg(proto::ByteView(f->frame).subspan(4));
    if (!m) {
      // Reported as a failure of its own, because nullopt alone would look like an empty channel.
      ADD_FAILURE() << m.error().to_string();
      return std::nullopt;
    }
    auto* d = std::get_if<ControllerMsg::FileData>(&m->v);
    // Only FileData has a chunk size, and it must equal the length of the data; for an open or a
    // close it must be absent.
    EXPECT_EQ(f->chunk, d ? std::optional<std::uint64_t>(d->data.size()) : std::nullopt);
    if (d) {
      EXPECT_EQ(f->file, d->id);
    }
    EXPECT_EQ(f->closes, std::holds_alternative<ControllerMsg::FileClose>(m->v));
    return std::move(*m);
  }

};

// An engine with a recording console and no server link, on a real runtime. Tests add sessions by
// hand, run requests through run_console_request and read the results from the console, the queues
// and the channels. The runtime is declared first, so it is destroyed after everything that uses
// it.
struct Engine {
  rt::Runtime runtime;
  std::shared_ptr<testing::RecordingConsole> console = std::make_shared<testing::RecordingConsole>();
  // One entry for each account state the engine told its hook, in order.
  std::vector<AccountState> accounts;
  ConsoleContext ctx;
  // Borrowed; the handle in ctx.controller keeps the engine alive.
  ControllerCore* core = nullptr;

  explicit Engine(EngineTimers timers = {}) {
    ConsoleHooks hooks = make_console_hooks(console);
    // Captures this, so an Engine has to stay where it was built.
    hooks.on_account_hook = [this](const AccountState& a) { accounts.push_back(a); };
    auto c = std::make_shared<ControllerCore>(runtime.executor(), RelaySettings{}, ControllerIdentity{}, hooks, timers);
    core = c.get();
    ctx.controller = std::make_shared<ControllerHandle>(c);
    ctx.console = console;
    ctx.connect_tasks = std::make_shared<rt::TaskSet>(runtime.executor());
  }
  // Connect tasks may still be waiting when a test ends, so they are stopped before the members
  // go.
  ~Engine() { ctx.connect_tasks->abort_all(); }

  // Builds a session by hand, keeping the receiving ends in the HandSession, and puts it in the
  // engine's table only once it is complete. The returned reference stays valid as more sessions
  // are added, because std::map doesn't move its elements.
  HandSession& add(std::uint32_t sid, bool mic = false, std::optional<std::filesystem::path> folder = std::nullopt) {
    auto& h = sessions[sid];
    auto& s = *h.s;
    s.host_name = "PC-07";
    s.recordings_folder = folder;
    s.queue = std::make_shared<CommandQueue>();
    // The trailing underscore keeps the sender from hiding the member ctx.
    auto [ctx_, crx] = rt::channel<proto::Bytes>(kClipboardLane);
    s.clipboard = ctx_;
    h.clipboard = std::move(crx);
    auto [ftx, frx] = rt::channel<FileLaneMsg>(rt::kUnbounded);
    s.files = ftx;
    h.files = std::move(frx);
    // Otherwise s.mic stays empty, and the engine ignores the microphone command for this session.
    if (mic) {
      auto [mtx, mrx] = rt::channel<proto::Bytes>(kMicQueue);
      s.mic = mtx;
      h.mic.emplace(std::move(mrx));
    }
    s.acks = std::make_shared<AckRing>();
    // Holds a reference to h, which works because the map element keeps its address.
    s.ack_state = std::make_shared<AckState>([&h](std::uint32_t seq, std::uint64_t a) { h.acks_sent.emplace_back(seq, a); });
    s.downloads = std::make_shared<Downloads>(std::nullopt);
    s.recorder = std::make_shared<RecorderSlot>();
    // Session 2 thus reports on channel 42, which is what the recording tests read.
    s.sink = ConsoleSink(console, 40 + sid);
    s.task = std::make_shared<rt::TaskSet>(runtime.executor());
    s.relay_session_id = 9000 + sid;
    std::lock_guard lk(core->table_mu);
    core->sessions[sid] = h.s;
    return h;
  }

  // Runs one request and gives the reply it produced at once, if any.
  std::optional<std::variant<ReplyValue, Problem>> run(Request req) {
    // Only messages added after this point are searched, so a reply to an earlier request isn't
    // taken for this one.
    auto before = console->msgs().size();
    run_console_request(ctx, std::move(req));
    auto msgs = console->msgs();
    // Skips other messages, such as session events, and stops at the first reply. Calls answered
    // by a task usually give nothing here, so their tests poll the console instead.
    for (auto i = before; i < msgs.size(); ++i)
      if (auto* r = std::get_if<ConsoleMsg::Reply>(&msgs[i].v)) return r->result;
    return std::nullopt;
  }
  // The default id matters: without one there would be no reply to compare.
  std::optional<std::variant<ReplyValue, Problem>> command(std::uint32_t sid, Command::Variant v, std::uint32_t id = 1) {
    return run(Request{id, Command{sid, std::move(v)}});
  }

  std::map<std::uint32_t, HandSession> sessions;
};

const std::variant<ReplyValue, Problem> kOk = ReplyValue{};
std::variant<ReplyValue, Problem> err(ProblemKind k) { return Problem::of(k); }
std::variant<ReplyValue, Problem> err(std::string d) { return Problem::failed(std::move(d)); }

// Commands for a session that isn't in the table are answered with NoSession, while Disconnect and
// the Recording call succeed without one.
TEST(ConsoleCalls, UnknownSessionAndRepliesOnlyWithAnId) {
  Engine e;
  // Disconnect is left out on purpose of the loop, as its answer differs. Record appears twice
  // because on and off take separate paths.
  const std::vector<Command::Variant> commands{
      Command::Input{}, Command::Settings{}, Command::Keyframe{}, Command::Display{1}, Command::Audio{true},
      Command::Mic{true}, Command::Clipboard{"x"}, Command::ClipboardSync{true}, Command::Ack{1},
      Command::FileOpen{1, "a", 1}, Command::FileClose{1}, Command::Record{true, {}}, Command::Record{false, {}},
      Command::FileCancel{1}, Command::ListDir{}, Command::Download{1, "/x"}};
  // The index in the message tells which kind of command failed.
  for (const auto& c : commands) EXPECT_EQ(e.command(77, c), err(ProblemKind::NoSession)) << c.index();
  // The session being gone is what a disconnect asks for, so this is a success.
  EXPECT_EQ(e.command(77, Command::Disconnect{}), kOk);
  EXPECT_EQ(e.run(Request{3, Call{Call::Recording{77}}}), kOk);
  EXPECT_EQ(e.run(Request{4, Call{Call::Ping{}}}), kOk);

  // Cleared so that the check below sees only the two requests without an id. One succeeds and one
  // fails, and both stay silent.
  e.console->clear();
  e.run(Request{std::nullopt, Call{Call::Ping{}}});
  e.run(Request{std::nullopt, Command{77, Command::Keyframe{}}});
  EXPECT_TRUE(e.console->msgs().empty());

  e.ctx.app_info.json = R"({"version":"1"})";
  EXPECT_EQ(e.run(Request{5, Call{Call::AppInfo{}}}), (ReplyResult(ReplyValue{e.ctx.app_info})));
}

// Follows commands to the queue or the file channel, then checks the length limits and what a
// closed queue answers.
TEST(ConsoleCalls, CommandsReachTheHostQueue) {
  Engine e;
  auto& h = e.add(7);
  // An empty list means that the command is answered ok but must leave nothing in the queue.
  struct Case {
    Command::Variant cmd;
    std::vector<ControllerMsg> queued;
  };
  // Values below the range, and a codec and priority that don't exist. The case expects fps 0 to
  // become 1, bitrate 50 to become 100, and the other two to return to their defaults.
  const proto::QualitySettings low{.fps = 0, .bitrate_kbps = 50, .codec = proto::Codec(9), .priority = proto::VideoPriority(5)};
  // The upper end: fps 200 comes down to 120 and bitrate 500000 to 100000.
  const proto::QualitySettings high{.fps = 200, .bitrate_kbps = 500000};
  const std::vector<Case> cases{
      {Command::Display{255}, {ControllerMsg::SelectDisplay{255}}},
      {Command::Audio{true}, {ControllerMsg::Audio{true}}},
      {Command::Settings{low}, {ControllerMsg::Settings{{.fps = 1, .bitrate_kbps = 100}}}},
      {Command::Settings{high}, {ControllerMsg::Settings{{.fps = 120, .bitrate_kbps = 100000}}}},
      {Command::Keyframe{}, {ControllerMsg::RequestKeyframe{0}}},
      {Command::ListDir{}, {ControllerMsg::ListDir{}}},
      {Command::Download{3, "/home/a.txt"}, {ControllerMsg::Download{3, "/home/a.txt"}}},
      {Command::FileCancel{4}, {ControllerMsg::FileCancel{4}}},
      {Command::Input{}, {}},
      {Command::Mic{true}, {}},  // no microphone queue: nothing changes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.command(7, c.cmd), kOk) << c.cmd.index();
    // Draining in each round keeps one case's messages out of the next.
    EXPECT_EQ(h.queued(), c.queued) << c.cmd.index();
  }
  // Without a microphone queue the command returns before it touches the flag.
  EXPECT_FALSE(h.s->mic_enabled->load());

  // Input carries the time of dispatch.
  e.command(7, Command::Input{{proto::InputEvent::Text{"hi"}}});
  auto in = h.queued();
  ASSERT_EQ(in.size(), 1u);
  // The stamp comes from a running clock, so the test can only ask that it was set.
  EXPECT_GT(std::get<ControllerMsg::Input>(in[0].v).t, 0u);

  // The file channel, apart from the queue.
  EXPECT_EQ(e.command(7, Command::FileOpen{2, "a.bin", 10}), kOk);
  EXPECT_EQ(e.command(7, Command::FileClose{2}), kOk);
  // Read in the order sent: the open has to come out before the close.
  EXPECT_EQ(h.next_file(), std::optional<ControllerMsg>(ControllerMsg::FileOpen{2, "a.bin", 10}));
  EXPECT_EQ(h.next_file(), std::optional<ControllerMsg>(ControllerMsg::FileClose{2}));

  // Names and paths longer than a host takes (it would drop them unanswered) are refused here,
  // with a reply the console shows; the longest ones still go.
  const std::string name1020(1020, 'n'), path4096(4096, 'p');
  // Each of the three refusals is over its limit, the last by one byte: 4097 against 4096.
  EXPECT_EQ(e.command(7, Command::FileOpen{5, std::string(4000, 'n'), 1}), err("the file name is too long"));
  EXPECT_EQ(e.command(7, Command::ListDir{std::string(5000, 'p')}), err("the path is too long"));
  EXPECT_EQ(e.command(7, Command::Download{6, std::string(4097, 'p')}), err("the path is too long"));
  // A refusal must come before anything is sent, so both the queue and the file channel are still
  // empty.
  EXPECT_EQ(h.queued(), std::vector<ControllerMsg>{});
  EXPECT_EQ(h.next_file(), std::nullopt);
  EXPECT_EQ(e.command(7, Command::FileOpen{5, name1020, 1}), kOk);
  EXPECT_EQ(h.next_file(), std::optional<ControllerMsg>(ControllerMsg::FileOpen{5, name1020, 1}));
  EXPECT_EQ(e.command(7, Command::ListDir{path4096}), kOk);
  EXPECT_EQ(h.queued(), std::vector<ControllerMsg>{ControllerMsg::ListDir{path4096}});

  // A closed queue (the session task ended) answers sessionEnded.
  h.s->queue->close_lane_queue();
  // The session is still in the table, so this error comes from the queue and not from the lookup.
  EXPECT_EQ(e.command(7, Command::Audio{false}), err(ProblemKind::SessionEnded));
}

// Text that is empty or over the limit is dropped without an error: the reply is ok in all three
// cases, and only the channel shows the difference.
TEST(ConsoleCalls, ClipboardSizesAndSync) {
  Engine e;
  auto& h = e.add(7);
  // 1048576 bytes still go and one more does not. The first pair spells out its type so that the
  // others can be plain braces.
  for (auto [len, sent] : {std::pair{std::size_t{1048576}, true}, {1048577, false}, {0, false}}) {
    EXPECT_EQ(e.command(7, Command::Clipboard{std::string(len, 'c')}), kOk);
    EXPECT_EQ(h.clipboard.try_recv().has_value(), sent) << len;
  }
  EXPECT_EQ(e.command(7, Command::ClipboardSync{true}), kOk);  // no local clipboard: nothing to switch
  EXPECT_FALSE(h.s->clipboard_sync);
}

// Checks that an acknowledgement carries the arrival time of its own frame, and that old or
// repeated numbers are told apart from new ones even when the counter wraps.
TEST(ConsoleCalls, Acknowledgements) {
  Engine e;
  auto& h = e.add(7);
  // Arrival is a hundred times the number, so a mixed-up pair would show: frame 10 must come back
  // with 1000.
  for (std::uint32_t seq : {8u, 9u, 10u, 11u}) h.s->acks->forwarded(seq, seq * 100);
  // Session 8 is added only further down, so here it is still unknown.
  EXPECT_FALSE(on_video_ack(*e.core, 8, 10).has_value());
  EXPECT_TRUE(on_video_ack(*e.core, 7, 10).has_value());
  EXPECT_EQ(h.acks_sent, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{10, 1000}}));
  EXPECT_TRUE(on_video_ack(*e.core, 7, 9).has_value());  // gone from the ring: ignored
  // The command takes the same path as the binary input. Frame 11 is newer than 10, so it is still
  // in the ring.
  EXPECT_EQ(e.command(7, Command::Ack{11}), kOk);
  // Frames 10 and 11; the acknowledgement of 9 added nothing.
  EXPECT_EQ(h.acks_sent.size(), 2u);

  // Wrap-around: 0 is newer than 4294967295, stays in the ring and is sent after it.
  auto& w = e.add(8);
  // The largest 32-bit number followed by 0. A plain comparison would take 0 for the older one and
  // drop it.
  w.s->acks->forwarded(4294967295u, 1);
  w.s->acks->forwarded(0, 2);
  EXPECT_TRUE(on_video_ack(*e.core, 8, 4294967295u).has_value());
  EXPECT_TRUE(on_video_ack(*e.core, 8, 0).has_value());
  EXPECT_EQ(w.acks_sent, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{4294967295u, 1}, {0, 2}}));
  EXPECT_EQ(w.s->acks->last_forwarded(), 0u);
}

// Microphone records pass only when switched on and well formed; upload chunks pass up to the size
// limit.
TEST(ConsoleCalls, MicrophoneAndUploads) {
  Engine e;
  auto& h = e.add(7, /*mic=*/true);
  // Builds a zeroed record with just the two bytes that on_mic_packet looks at. len must be at
  // least 4, since byte 3 is written.
  auto record = [](std::size_t len, std::uint8_t kind = 3, std::uint8_t header = 24) {
    proto::Bytes r(len, 0);
    r[0] = kind;
    r[3] = header;
    return r;
  };
  // Off until the console switches it on.
  EXPECT_TRUE(on_mic_packet(*e.core, 7, record(100)).has_value());
  EXPECT_FALSE(h.mic->try_recv());
  EXPECT_EQ(e.command(7, Command::Mic{true}), kOk);
  EXPECT_EQ(h.queued(), std::vector<ControllerMsg>{ControllerMsg::Mic{true}});
  struct Case {
    proto::Bytes r;
    bool passed;
  };
  // In order: the largest size, one byte over it, a wrong first byte, a header length below 24,
  // one that runs past the 30 bytes, and a record that is nothing but its header.
  const std::vector<Case> cases{{record(963), true}, {record(964), false}, {record(30, 1), false},
                                {record(30, 3, 23), false}, {record(30, 3, 31), false}, {record(24), true}};
  for (const auto& c : cases) {
    EXPECT_TRUE(on_mic_packet(*e.core, 7, c.r).has_value());
    EXPECT_EQ(h.mic->try_recv().has_value(), c.passed) << c.r.size();
  }
  // A missing session is an error, unlike a malformed record.
  EXPECT_FALSE(on_mic_packet(*e.core, 8, record(30)).has_value());

  // Exactly kMaxUploadChunk, so the extra byte added below is what tips it over.
  proto::Bytes chunk(262144, 7);
  EXPECT_TRUE(on_upload_chunk(*e.core, 7, 5, chunk).has_value());
  EXPECT_EQ(h.next_file(), std::optional<ControllerMsg>(ControllerMsg::FileData{5, chunk}));
  chunk.push_back(7);
  auto big = on_upload_chunk(*e.core, 7, 5, chunk);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), Problem::failed("file chunk too large"));
  // A chunk of allowed size for an unknown session fails as well, this time in the lookup.
  EXPECT_FALSE(on_upload_chunk(*e.core, 8, 5, proto::Bytes(3)).has_value());
}

// After a disconnect the session is gone at once, its queue still holds the release of keys, and
// its task is aborted only after the delay, here 50 ms.
TEST(ConsoleCalls, DisconnectReleasesKeysThenAbortsLater) {
  Engine e(EngineTimers{.disconnect_abort = 50ms});
  auto& h = e.add(7);
  // Kept so that the queue and the task can be watched after the session has left the table.
  auto queue = h.s->queue;
  auto task = h.s->task;
  // Shared with the task: a failed assertion below leaves before the abort, which still writes it.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the closure until its task ends
  task->spawn([aborted]() -> asio::awaitable<void> {
    // Stands in for a session task that won't end by itself: within the test, only an abort makes
    // this wait throw.
    try {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    } catch (...) {
      *aborted = true;
    }
  });
  EXPECT_EQ(e.command(7, Command::Disconnect{}), kOk);
  // The session can't be found any more, even though its task may still be running.
  EXPECT_EQ(e.command(7, Command::Keyframe{}), err(ProblemKind::NoSession));
  // Taken as a sending task would take it, as an encoded frame, so it is decoded before the check.
  auto t = queue->pop_command();
  ASSERT_EQ(t.what, CommandQueue::Taken::What::Frame);
  auto m = proto::decode_controller_msg(proto::ByteView(t.frame).subspan(4));
  EXPECT_EQ(std::get<ControllerMsg::Input>(m->v).events, std::vector<proto::InputEvent>{proto::InputEvent::ReleaseAll{}});
  // The abort comes from a timer on the runtime, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return aborted->load(); }));
}

// Starting and stopping twice each: the repeats are answered ok and reported, but create no second
// recorder.
TEST(ConsoleCalls, Recording) {
  Engine e;
  e.add(1);  // no recordings folder
  EXPECT_EQ(e.command(1, Command::Record{true, {}}), err("recording is only available in the installed console"));

  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tessary-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto& h = e.add(2, false, dir);
  e.console->clear();
  EXPECT_EQ(e.command(2, Command::Record{true, {}}), kOk);
  // The recorder from the line before stays, and the name "other" goes unused.
  EXPECT_EQ(e.command(2, Command::Record{true, "other"}), kOk);
  EXPECT_EQ(h.queued(), std::vector<ControllerMsg>{ControllerMsg::RequestKeyframe{0}});  // one recorder, one keyframe
  const SessionEvent on = SessionEvent::Recording{true, {}, std::nullopt};
  // The second start sends its event too, though it changed nothing.
  EXPECT_EQ(e.console->events(42), (std::vector<SessionEvent>{on, on}));
  EXPECT_EQ(e.command(2, Command::Record{false, {}}), kOk);
  // This one finds the slot empty and still succeeds.
  EXPECT_EQ(e.command(2, Command::Record{false, {}}), kOk);
  const SessionEvent off = SessionEvent::Recording{false, {}, std::nullopt};
  auto ev = e.console->events(42);
  // The console wasn't cleared in between, so the list holds two starts and then two stops.
  ASSERT_EQ(ev.size(), 4u);
  // The second stop had no recorder to finish, so its event has neither files nor an error.
  EXPECT_EQ(ev[3], off);
  std::filesystem::remove_all(dir);
}

// A recording whose last part can't be written is reported as failed, with no files: the files
// it names would not play. A store in memory stands in for a full disk.
TEST(ConsoleCalls, RecordingThatFailsToFinishReportsTheFailureAlone) {
  Engine e;
  auto& h = e.add(2, false, "/recordings");
  // Nothing is written to disk, so the /recordings folder need not exist.
  auto store = std::make_shared<MemoryRecordStore>();
  auto rec = std::make_unique<Recorder>("/recordings", "x", store);
  // Puts a start code in front of each unit, as in a raw video stream.
  auto nal = [](std::initializer_list<std::uint8_t> b) {
    proto::Bytes out{0, 0, 0, 1};
    out.insert(out.end(), b);
    return out;
  };
  proto::MediaHeader hd;
  hd.kind = proto::MediaKind::Video;
  hd.flags = proto::media_flags::kKeyframe;
  hd.width = 1280;
  hd.height = 720;
  // Sized to the header first, so that write has room; the units are appended after it.
  proto::Bytes record(proto::kMediaHeaderLen);
  hd.write(record.data());
  for (const auto& n : {nal({0x67, 66, 0xC0, 30, 0xAA}), nal({0x68, 0xCE, 0x38, 0x80}), nal({0x65, 0x88, 0x84})})
    record.insert(record.end(), n.begin(), n.end());
  ASSERT_TRUE(rec->write_record(record));
  // One part is open now, so stopping has something to finish.
  ASSERT_EQ(rec->parts().size(), 1u);
  // Set only after the record was accepted, so that the failure falls on finishing and not on
  // writing.
  store->fail_after(0);
  // Placed straight in the slot, because a Record command would build a recorder with the real
  // store.
  h.s->recorder->recorder = std::move(rec);
  e.console->clear();
  // The reply says only that the command was run; the failure travels in the event.
  EXPECT_EQ(e.command(2, Command::Record{false, {}}), kOk);
  auto ev = e.console->events(42);
  ASSERT_EQ(ev.size(), 1u);
  auto* r = std::get_if<SessionEvent::Recording>(&ev[0].v);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->active);
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(r->error.has_value());
}

// Setting or clearing the token resets the name and the error, keeps the required flag, and sends
// the server a message only when there is something to tell.
TEST(ConsoleCalls, SetTokenAndAccount) {
  Engine e;
  // Takes the place of the server connection: the test reads from rx what the engine would send.
  auto [tx, rx] = rt::channel<proto::ClientMsg>(kClientQueue);
  {
    std::lock_guard lk(e.core->link_mu);
    e.core->link = ServerLink{nullptr, nullptr, nullptr, tx, std::make_shared<PendingRequests>()};
  }
  {
    std::lock_guard lk(e.core->account_mu);
    // Filled in beforehand, so that the check shows the name and error being cleared while
    // required stays true.
    e.core->account.name = "Ana";
    e.core->account.error = Problem::of(ProblemKind::BadCredentials);
    e.core->account.required = true;
  }
  struct Case {
    std::optional<std::string> token;
    std::optional<proto::ClientMsg> sent;
  };
  // Setting a token sends it, and clearing it sends Reserved. Clearing it again sends nothing, as
  // there was no token left.
  const std::vector<Case> cases{{"t1", proto::ClientMsg{proto::ClientMsg::AccountToken{"t1"}}},
                                {std::nullopt, proto::ClientMsg{proto::ClientMsg::Reserved{}}},
                                {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(e.run(Request{1, Call{Call::SetToken{c.token}}}), kOk);
    EXPECT_EQ(rx.try_recv(), c.sent);
    EXPECT_EQ(e.accounts.back(), (AccountState{true, std::nullopt, std::nullopt}));
  }
  // Each call tells the hook, the third included, though it changed nothing.
  EXPECT_EQ(e.accounts.size(), 3u);
  EXPECT_EQ(e.run(Request{2, Call{Call::Account{}}}),
            (ReplyResult(ReplyValue{AccountState{true, std::nullopt, std::nullopt}})));
}

// Covers a login without a link, one that gets no answer, one replaced by a later login, and one
// that is answered.
TEST(ConsoleCalls, Login) {
  Engine e(EngineTimers{.login_answer = 300ms});
  // Logins reply from a task, so the whole console log is searched by id instead of using what run
  // returns.
  auto reply_of = [&](std::uint32_t id) -> std::optional<std::variant<ReplyValue, Problem>> {
    for (const auto& m : e.console->msgs())
      if (auto* r = std::get_if<ConsoleMsg::Reply>(&m.v); r && r->id == id) return r->result;
    return std::nullopt;
  };
  e.run(Request{1, Call{Call::Login{"ana", "pw"}}});
  ASSERT_TRUE(eventually([&] { return reply_of(1).has_value(); }));
  // No link has been set yet, so the login fails before anything is sent.
  EXPECT_EQ(*reply_of(1), err(ProblemKind::NotConnected));

  auto [tx, rx] = rt::channel<proto::ClientMsg>(kClientQueue);
  auto pending = std::make_shared<PendingRequests>();
  {
    std::lock_guard lk(e.core->link_mu);
    e.core->link = ServerLink{nullptr, nullptr, nullptr, tx, pending};
  }
  // Nobody answers.
  e.run(Request{2, Call{Call::Login{"ana", "pw"}}});
  ASSERT_TRUE(eventually([&] { return reply_of(2).has_value(); }));
  EXPECT_EQ(*reply_of(2), err(ProblemKind::ServerTimeout));
  // The request did go out before the time ran out. Reading it also empties the channel for the
  // next step.
  EXPECT_EQ(rx.try_recv(), std::optional<proto::ClientMsg>(proto::ClientMsg{proto::ClientMsg::Login{"ana", "pw"}}));

  // Two in a row: the first hears its channel close, the second gets the answer.
  e.run(Request{3, Call{Call::Login{"ana", "pw"}}});
  // Waits until the first login has been sent; otherwise the second might start before it and the
  // roles would be swapped.
  ASSERT_TRUE(eventually([&] { return rx.try_recv().has_value(); }));
  e.run(Request{4, Call{Call::Login{"ana", "pw2"}}});
  ASSERT_TRUE(eventually([&] { return reply_of(3).has_value(); }));
  EXPECT_EQ(*reply_of(3), (ReplyResult(
                              Problem::server_lost("the connection closed while waiting for the answer"))));
  // The answer is given only once the second login has sent its request and is there to receive
  // it.
  ASSERT_TRUE(eventually([&] { return rx.try_recv().has_value(); }));
  handle_server_msg(*e.core, *pending, proto::ServerMsg{proto::ServerMsg::Account{"Ana", "tok", std::nullopt}});
  ASSERT_TRUE(eventually([&] { return reply_of(4).has_value(); }));
  // The reply puts the token first and the name second, the reverse of the server's message.
  EXPECT_EQ(*reply_of(4), (ReplyResult(ReplyValue{LoginOk{"tok", "Ana"}})));
}

// The limit counts running connects: the one after 64 is refused at once, one that ends makes
// room, and aborting them all clears their pending entries.
TEST(ConsoleCalls, AtMost64PendingConnects) {
  // An hour for the relay to answer, so that no connect times out during the test.
  Engine e(EngineTimers{.relay_answer = 1h});
  // Has room for more than the connects made here, so a full channel doesn't disturb the count.
  auto [tx, rx] = rt::channel<proto::ClientMsg>(200);
  auto pending = std::make_shared<PendingRequests>();
  {
    std::lock_guard lk(e.core->link_mu);
    e.core->link = ServerLink{nullptr, nullptr, nullptr, tx, pending};
  }
  auto connect = [&](std::uint32_t id) { e.run(Request{id, Call{Call::Connect{.code = "123 456"}}}); };
  for (std::uint32_t i = 0; i < 64; ++i) connect(i);
  // The tasks register from the runtime, so the table fills some time after the calls return.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(pending->mu);
    return pending->table.size() == 64;
  }));
  // A refusal is sent before any task is started, so run can return it directly.
  EXPECT_EQ(e.run(Request{100, Call{Call::Connect{.code = "123 456"}}}), err("too many pending connections"));
  // One answered: its task ends and makes room.
  handle_server_msg(*e.core, *pending,
                    proto::ServerMsg{proto::ServerMsg::ConnectResult{0, std::nullopt, proto::ConnectRefusal(3)}});
  // The set shrinks only when the task has really ended, which is later than the message being
  // handled.
  ASSERT_TRUE(eventually([&] { return e.ctx.connect_tasks->size() == 63; }));
  connect(101);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(pending->mu);
    return pending->table.size() == 64;
  }));
  // Dropping the connect tasks leaves no pending entry.
  e.ctx.connect_tasks->abort_all();
  // A task has to remove its own entry when it is aborted, so the table empties with a delay.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(pending->mu);
    return pending->table.empty();
  }));
}

}  // namespace
}  // namespace tessary::link
