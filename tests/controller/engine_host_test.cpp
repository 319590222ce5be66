// The controller engine against the real host end to end: start_host's runner, access gate and
// session link (with a desktop whose pipeline replays an ffmpeg-made H.264 clip) through
// tessary-relay on loopback, driven only through the console's calls and binary inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "base/rt/test_util.h"
#include "base/testing/log_capture.h"
#include "tests/controller/rig.h"

namespace tessary::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::config::testing::read_file;
using proto::Problem;
using proto::ProblemKind;
using rt::testing::eventually;

class EngineWithHost : public app::config::testing::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    if (std::getenv("TESSARY_LOG")) log::init_cli_logging();
    app::os::set_secret_store(app::config::testing::fake_secret_store("me"));
    app::choose_lang(app::Lang::En);
    make_rig({});
  }
  void make_rig(std::vector<std::string> relay_args) {
    rig_.reset();
    rig_.emplace(std::move(relay_args));
    auto& clip = rig_->desktop->clip->clip;
    clip.units = testing::make_h264_stream(dir_ / "clip.h264", 320, 240, 60, 15);
    if (clip.units.empty()) GTEST_SKIP() << "ffmpeg with libx264 is needed";
    clip.width = 320;
    clip.height = 240;
  }
  void TearDown() override {
    if (rig_) rig_->stop();
    rig_.reset();
    app::os::set_secret_store(nullptr);
    ConfigDir::TearDown();
  }

  void start(app::config::Consent consent) { ASSERT_TRUE(rig_->start(consent, dir_)); }
  std::string code() { return rig_->code(); }
  void answer(bool allow) { ASSERT_TRUE(rig_->answer(allow)); }
  ConnectOk paired(std::uint32_t ch) {
    auto r = rig_->pair(ch);
    EXPECT_TRUE(std::holds_alternative<ReplyValue>(r)) << std::get<Problem>(r).to_string();
    if (!std::holds_alternative<ReplyValue>(r)) return {};
    return std::get<ConnectOk>(std::get<ReplyValue>(r));
  }
  // The session's closing event.
  std::optional<SessionEvent::Closed> closed(std::uint32_t ch) {
    std::optional<SessionEvent::Closed> out;
    eventually([&] {
      auto c = console().events<SessionEvent::Closed>(ch);
      if (!c.empty()) out = c.back();
      return out.has_value();
    });
    return out;
  }
  // The host's records as the console receives them: without their u32 length.
  std::vector<std::vector<std::uint8_t>> host_records() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : rig_->desktop->clip->records()) out.emplace_back(r->begin() + 4, r->end());
    return out;
  }
  // Acknowledges the newest record, as the web interface does, until `n` records arrived.
  bool receive(std::uint32_t sid, std::size_t n) {
    return eventually([&] {
      console().ack_newest(sid);
      return console().tx->media().size() >= n;
    });
  }
  tessary::testing::Console& console() { return *rig_->console; }
  app::state::HostShared& shared() { return rig_->shared; }
  app::host::Host& host() { return *rig_->host; }

  std::optional<tessary::testing::EngineHostRig> rig_;
};

TEST_F(EngineWithHost, DeclinedThenApprovedClipInputAcksRecordingAndDisconnect) {
  start(app::config::Consent::Ask);
  tessary::testing::LogCapture logs("info");

  // Declined: the console learns that the host asks, then that the answer was no.
  auto first = paired(1);
  EXPECT_EQ(first.sid, 1u);
  EXPECT_EQ(first.code, code().substr(0, 3) + " " + code().substr(3));
  EXPECT_EQ(first.host_key, fingerprint_hex(host().gate->public_key()));
  ASSERT_TRUE(eventually([&] { return shared().snapshot().host.requests.size() == 1; }));
  EXPECT_EQ(first.safety, shared().snapshot().host.requests[0].safety);
  answer(false);
  auto end = closed(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (SessionEvent::Closed{Problem::of(ProblemKind::Declined), false}));
  EXPECT_EQ(console().events<SessionEvent::AwaitingApproval>(1).size(), 1u);
  EXPECT_TRUE(console().events<SessionEvent::Hello>(1).empty());
  EXPECT_TRUE(console().tx->media().empty());

  // Approved, by the key the pairing saved: hello, then the clip intact and in order. More
  // records than flow control lets out unacknowledged arrive only when the acks reach the host.
  Call::Connect known;
  known.code = code();
  known.ch = 2;
  known.host_key = first.host_key;
  auto id = console().call(Call{known});
  answer(true);
  auto r = console().wait_reply(id);
  ASSERT_TRUE(std::holds_alternative<ReplyValue>(r)) << std::get<Problem>(r).to_string();
  const auto sid = std::get<ConnectOk>(std::get<ReplyValue>(r)).sid;
  EXPECT_EQ(sid, 2u);
  ASSERT_TRUE(eventually([&] { return !console().events<SessionEvent::Hello>(2).empty(); }));
  const std::size_t clip = rig_->desktop->clip->clip.units.size();
  ASSERT_TRUE(receive(sid, clip)) << console().tx->media().size() << " of " << clip;
  auto sent = host_records();
  auto media = console().tx->media();
  ASSERT_EQ(media.size(), sent.size());
  for (std::size_t i = 0; i < media.size(); ++i) {
    EXPECT_EQ(media[i].ch, 2u);
    EXPECT_EQ(media[i].record, sent[i]) << "record " << i;
  }

  // Input and clipboard reach the host.
  using E = proto::InputEvent;
  console().call(Command{sid, Command::Input{{E::Key{"KeyA", true}, E::Key{"KeyA", false}}}});
  console().call(Command{sid, Command::Clipboard{"from the console"}});
  auto fake = rig_->desktop->host;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(fake->m);
    return !fake->input.empty() && !fake->clipboard_written.empty();
  }));
  {
    std::lock_guard lk(fake->m);
    EXPECT_EQ(fake->input[0], (std::vector<E>{E::Key{"KeyA", true}, E::Key{"KeyA", false}}));
    EXPECT_EQ(fake->clipboard_written[0], "from the console");
  }

  // A recording of the clip replayed from its keyframe, which ffprobe reads whole.
  console().call(Command{sid, Command::Record{true, std::string("clip")}});
  ASSERT_TRUE(receive(sid, 2 * clip));
  auto off = console().call(Command{sid, Command::Record{false, std::nullopt}});
  ASSERT_TRUE(std::holds_alternative<ReplyValue>(console().wait_reply(off)));
  std::vector<SessionEvent::Recording> recs;
  ASSERT_TRUE(eventually([&] {
    recs = console().events<SessionEvent::Recording>(2);
    return recs.size() == 2;
  }));
  ASSERT_FALSE(recs[1].active);
  ASSERT_EQ(recs[1].files.size(), 1u) << recs[1].error.value_or("");
  const fs::path probe = dir_ / "probe.txt";
  std::string cmd = "timeout 60 ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                    recs[1].files[0] + "' > '" + probe.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto fields = read_file(probe);
  EXPECT_EQ(fields.substr(0, fields.find_last_of(',')), "h264,320,240");
  EXPECT_GE(std::stoul(fields.substr(fields.find_last_of(',') + 1)), clip);

  // disconnect: the release-all reaches the host before the session is aborted.
  auto bye = console().call(Command{sid, Command::Disconnect{}});
  EXPECT_TRUE(std::holds_alternative<ReplyValue>(console().wait_reply(bye)));
  ASSERT_TRUE(eventually([&] { return console().sessions_empty() && shared().snapshot().host.controllers.empty(); }));
  {
    std::lock_guard lk(fake->m);
    EXPECT_EQ(fake->input.back(), (std::vector<E>{E::ReleaseAll{}}));
  }

  // A console that stops taking media ends its session: "the console was closed".
  auto again = console().call(Call{known});
  answer(true);
  ASSERT_TRUE(std::holds_alternative<ReplyValue>(console().wait_reply(again)));
  console().tx->set_full(true);
  ASSERT_TRUE(eventually([&] { return console().sessions_empty(); }));
  EXPECT_TRUE(logs.has("the console was closed"));
  EXPECT_TRUE(eventually([&] { return shared().snapshot().host.controllers.empty(); }));
}

// 64 MiB each way on a loaded machine (the whole suite at once on two cores) may take longer than
// the usual bound of a wait.
template <class F>
bool within(std::chrono::seconds limit, F cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Deterministic content, different for each size.
std::string content(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 g(n);
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = g();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// The web interface acknowledges every video record as it arrives, whatever else the technician
// does. A test that moves files meanwhile must too: the host ends a session whose oldest video
// frame stays unacknowledged for 20 s, and on a loaded machine the transfers take that long.
class AckingVideo {
 public:
  AckingVideo(tessary::testing::Console& console, std::uint32_t sid)
      : thread_([&console, sid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            console.ack_newest(sid);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}

 private:
  std::jthread thread_;
};

bool only_regular_files_named(const fs::path& dir, std::function<bool(const std::string&)> ok) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (!ok(e.path().filename().string())) return false;
  return true;
}

TEST_F(EngineWithHost, UploadsAndDownloadsArriveIdenticalAndInterruptedOnesLeaveNothing) {
  start(app::config::Consent::Unattended);
  const auto ok = paired(1);
  const auto sid = ok.sid;
  ASSERT_TRUE(eventually([&] { return !console().events<SessionEvent::Hello>(1).empty(); }));
  AckingVideo acks(console(), sid);
  // A session that ended early explains every failure after it.
  auto live = [&]() -> ::testing::AssertionResult {
    auto c = console().events<SessionEvent::Closed>(1);
    if (c.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the session ended: " << c.back().reason.to_string();
  };
  const fs::path host_files = dir_ / "host-files";
  fs::create_directories(host_files);

  const std::vector<std::size_t> sizes{0, 1, 262144, 262145, 64u << 20};
  std::uint32_t file = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string bytes = content(size);

    // Upload: announced, sent in chunks of at most 262,144 bytes, closed; the host saves it.
    const std::uint32_t up = ++file;
    const std::string name = "up-" + std::to_string(size) + ".bin";
    console().call(Command{sid, Command::FileOpen{up, name, size}});
    for (std::size_t at = 0; at < size; at += kMaxUploadChunk) {
      auto n = std::min(kMaxUploadChunk, size - at);
      ASSERT_TRUE(on_upload_chunk(console().core(), sid, up,
                                  {reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n}));
    }
    console().call(Command{sid, Command::FileClose{up}});

    // Download of the same bytes from the host's folder into the console's base folder.
    const std::uint32_t down = ++file;
    const fs::path source = host_files / ("down-" + std::to_string(size) + ".bin");
    app::config::testing::write_file(source, bytes);
    console().call(Command{sid, Command::Download{down, source.string()}});

    std::optional<SessionEvent::FileResult> up_result, down_result;
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] {
      for (auto& r : console().events<SessionEvent::FileResult>(1)) {
        if (r.id == up) up_result = r;
        if (r.id == down) down_result = r;
      }
      return up_result && down_result;
    })) << live();
    ASSERT_EQ(up_result->state, proto::FileState(proto::FileState::Saved)) << up_result->detail.value_or("");
    ASSERT_EQ(down_result->state, proto::FileState(proto::FileState::Saved)) << down_result->detail.value_or("");
    EXPECT_EQ(fs::path(*up_result->path), dir_ / "host-uploads" / name);
    EXPECT_EQ(fs::path(*down_result->path), dir_ / "console" / source.filename());
    EXPECT_TRUE(read_file(*up_result->path) == bytes);
    EXPECT_TRUE(read_file(*down_result->path) == bytes);
  }

  // Interrupted both ways by the session's end: no file at its final name, no temporary left.
  const std::string big = content(8u << 20);
  console().call(Command{sid, Command::FileOpen{++file, "cut-up.bin", big.size()}});
  for (std::size_t at = 0; at < big.size() / 2; at += kMaxUploadChunk)
    (void)on_upload_chunk(console().core(), sid, file,
                          {reinterpret_cast<const std::uint8_t*>(big.data()) + at, kMaxUploadChunk});
  const fs::path cut_source = host_files / "cut-down.bin";
  app::config::testing::write_file(cut_source, content(64u << 20));
  const std::uint32_t cut_down = ++file;
  console().call(Command{sid, Command::Download{cut_down, cut_source.string()}});
  ASSERT_TRUE(eventually([&] {
    for (auto& p : console().events<SessionEvent::FileProgress>(1))
      if (p.id == cut_down) return true;
    return false;
  })) << live();
  ASSERT_TRUE(live());
  console().call(Command{sid, Command::Disconnect{}});
  ASSERT_TRUE(eventually([&] { return console().sessions_empty() && shared().snapshot().host.controllers.empty(); }));
  auto no_part = [](const std::string& n) { return n.find(".part") == std::string::npos; };
  EXPECT_TRUE(eventually([&] {
    return only_regular_files_named(dir_ / "host-uploads", no_part) && only_regular_files_named(dir_ / "console", no_part);
  }));
  EXPECT_FALSE(fs::exists(dir_ / "host-uploads" / "cut-up.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "console" / "cut-down.bin"));
}

// A relay that wants technicians signed in refuses the console's connect until the login
// call succeeds; the same connect then reaches the host.
TEST_F(EngineWithHost, LoginRequiredUntilTheTechnicianSignsIn) {
  const auto accounts = dir_ / "accounts";
  std::ofstream(accounts) << "ana\ts3cret\tAna Lima\t0\n";
  make_rig({"--accounts", accounts.string(), "--require-login"});
  start(app::config::Consent::Unattended);
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : console().tx->msgs())
      if (auto* a = std::get_if<ConsoleMsg::Account>(&m.v); a && a->account.required) return true;
    return false;
  }));

  auto refused = rig_->pair(1);
  ASSERT_TRUE(std::holds_alternative<Problem>(refused));
  EXPECT_EQ(std::get<Problem>(refused).kind(), ProblemKind::LoginRequired);
  EXPECT_TRUE(shared().snapshot().host.controllers.empty());

  auto login = console().wait_reply(console().call(Call{Call::Login{"ana", "s3cret"}}));
  ASSERT_TRUE(std::holds_alternative<ReplyValue>(login)) << std::get<Problem>(login).to_string();
  auto ok = paired(2);
  ASSERT_TRUE(eventually([&] { return !console().events<SessionEvent::Hello>(2).empty(); }));
  EXPECT_TRUE(receive(ok.sid, 1));
}

}  // namespace
}  // namespace tessary::link
