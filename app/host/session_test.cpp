// Each session's desktop over a scripted capture, an encoder double, a recording injector and
// sound and microphone back ends that only count whether anybody asked for them.
#include "app/host/session.h"

#include <dirent.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "app/clipboard/clipboard.h"
#include "app/host/audio/audio.h"
#include "app/host/capture/test_backend.h"
#include "app/host/encoder/test_encoder.h"
#include "app/host/mic/mic.h"
#include "base/rt/test_util.h"
#include "base/testing/log_capture.h"
#include "link/host/desktop.h"
#include "link/host/testing.h"
#include "proto/media/media.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;
using link::host::PushResult;
using proto::HostMsg;

// Counts this process's threads by the name the kernel keeps in /proc/self/task/<tid>/comm. That
// name is cut to 15 characters: "tessary-encoder" just fits, and a longer one would never match
// here.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  // A directory that can't be opened gives a null entry at once, so the count is 0. A thread that
  // ends between the listing and the read leaves an empty name, which matches nothing.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  if (d) ::closedir(d);
  return n;
}

// Tests the condition before looking at the clock, so it runs at least once even with a zero
// limit, then again about every 2 ms. It runs on the caller's thread: a condition that locks the
// fixture's mutex must not be used while the caller holds it.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Sound and microphone back ends that fail at once and count how often they were made.
struct NoSound final : audio::LoopbackSource {
  Result<std::unique_ptr<audio::LoopbackDevice>> open_default() override { return fail("no default audio output device"); }
  Result<std::string> default_device_id() override { return fail("no default audio output device"); }
};
struct NoMic final : mic::MicBackend {
  // The lookup succeeds and finds no device, which is not the same as a failed lookup: it is what
  // lets find_virtual_mic answer NoDevice.
  Result<std::optional<mic::VirtualMicDevice>> lookup() override { return std::optional<mic::VirtualMicDevice>(); }
  Result<std::unique_ptr<mic::MicOutput>> open_shared(const mic::VirtualMicDevice&) override { return fail("none"); }
  std::expected<std::unique_ptr<mic::MicOutput>, mic::OpenError> open_exclusive(const mic::VirtualMicDevice&,
                                                                                const mic::Format&,
                                                                                std::int64_t) override {
    return std::unexpected(mic::OpenError{});
  }
};

// Index 0 gives "DP-1" with the last field true; display(1, 64) gives "DP-2", starting where the
// first 64-wide picture ends. Together the two cover 128x32, the virtual screen that the injector
// reports.
proto::DisplayInfo display(std::uint8_t i, std::int32_t x) { return {i, "DP-" + std::to_string(i + 1), x, 0, 64, 32, i == 0}; }

// Tests either drive the port directly or hand it to a DesktopSession through start_session. What
// the port's callbacks collect arrives from other threads and is read back under the mutex.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // This factory and the microphone's are set outside the port and hold a pointer to the
    // fixture, so TearDown has to clear both before the fixture goes.
    audio::set_source_factory([this] {
      ++sound_opened;
      return std::make_unique<NoSound>();
    });
    mic::set_backend_factory([this] {
      ++mic_looked_up;
      return std::make_unique<NoMic>();
    });
    DesktopBackends b;
    // Reads the fixture's members at the time of the call, so a test can change the displays or
    // make the listing fail after SetUp has opened the port.
    b.list_displays = [this]() -> Result<std::vector<proto::DisplayInfo>> {
      if (listing_fails) return fail("no X display");
      return displays;
    };
    // A registry of the fixture's own. Left empty, the member would be filled with the
    // process-wide one, and the scripted pictures would never reach the pipeline.
    b.captures = registry;
    EncoderMakers makers;
    makers.codecs = {proto::Codec::H264};
    makers.software = [](OutputSize o, std::uint8_t, std::uint32_t, bool) -> Result<std::unique_ptr<VideoEncoder>> {
      return std::unique_ptr<VideoEncoder>(std::make_unique<testing::ScriptedEncoder>(
          proto::EncoderInfo{proto::Codec::H264, "double", false, o.width, o.height},
          std::make_shared<testing::EncoderLog>(), [](bool k, int) { return testing::unit(300, k); }));
    };
    b.makers = makers;
    b.injector = [this] {
      auto st = std::make_unique<input::InjectorState>();
      st->send = [this](std::vector<input::Record> r) {
        std::lock_guard lock(m);
        injected.insert(injected.end(), r.begin(), r.end());
      };
      // Wide enough for both test displays side by side: 64 + 64 by 32.
      st->screen = [] { return input::VirtualScreen{0, 0, 128, 32}; };
      return st;
    };
    desktop.emplace(std::move(b));

    link::host::DesktopSessionParams p;
    p.session_id = 7;
    p.flow = flow;
    p.cursors = std::make_shared<link::host::CursorCache>();
    p.mic_negotiated = true;
    p.push = [this](const HostMsg& msg) {
      std::lock_guard lock(m);
      msgs.push_back(msg);
      return PushResult::Queued;
    };
    // Keeps to the contract of the port's video wrapper: a refused record stays in r, and a taken
    // one is moved out, leaving r null. The wrapper looks at just that to decide whether to give
    // the bytes back to the pipeline.
    p.video = [this](link::host::MediaRecord& r) {
      std::lock_guard lock(m);
      // Copied before the decision, so that a refused record can be compared later with the one
      // offered in its place.
      offered.push_back(*r);
      if (refuse_next_video) {
        refuse_next_video = false;
        return rt::SendResult::Full;
      }
      records.push_back(std::move(r));
      return rt::SendResult::Ok;
    };
    p.audio = [](link::host::MediaRecord&) { return rt::SendResult::Ok; };
    port = desktop->open_session(std::move(p));
    // The scripted capture has the size that display() announces. It is set before a test starts a
    // pipeline.
    script->width = 64;
    script->height = 32;
  }
  void TearDown() override {
    // The session owns the port once start_session has run, so it is taken down first. In tests
    // without a session, the reset of the port below does the work: its destructor stops the
    // pipeline, sound, microphone and input.
    if (session) {
      rt::testing::run_on(rt, session->take_down());
      session.reset();
    }
    port.reset();
    registry->wait_idle(5s);
    // Cleared after the port is gone, so that nothing it ran can ask for a source and get the real
    // one in place of the double.
    audio::set_source_factory(nullptr);
    mic::set_backend_factory(nullptr);
  }
  // The session link's desktop session over this port, started as an admitted controller's.
  Status start_session(bool sound) {
    // The port moves into the session and the fixture's own pointer is null from here on: tests
    // must go through session->port(). The id matches the session_id given to the port in SetUp.
    session = std::make_unique<link::host::DesktopSession>(7, std::move(port), producer, nullptr, link::host::HostTimings{});
    return run(session->start(proto::QualitySettings{}, sound));
  }
  Status request(link::host::ControllerRequest r) {
    return run(session->handle(std::move(r)));
  }
  Status run(asio::awaitable<Status> op) {
    // Blocks the test thread until the operation has finished on the runtime's workers, so a test
    // sees a request's effects in order.
    return rt::testing::run_on(rt, std::move(op));
  }
  // What the session link sent the controller since the last call.
  std::vector<HostMsg> sent() {
    int bad = 0;
    auto out = link::host::testing::drain_host_msgs(producer.queue(), &bad);
    EXPECT_EQ(bad, 0);
    return out;
  }
  // Waits until no record arrives for a while (5 s at most in all); the count then.
  std::size_t settle() {
    auto end = std::chrono::steady_clock::now() + 5s;
    std::size_t n = record_count();
    auto since = std::chrono::steady_clock::now();
    // Every new record restarts the 300 ms of quiet. If the count goes from 3 to 4 after 100 ms
    // and then stays, the result is 4 after about 400 ms. Tests use it to let a picture's repeats
    // run out before they claim that a request did or didn't cause a record.
    while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - since < 300ms) {
      std::this_thread::sleep_for(10ms);
      if (std::size_t now = record_count(); now != n) {
        n = now;
        since = std::chrono::steady_clock::now();
      }
    }
    return n;
  }
  std::uint32_t seq(std::size_t i) {
    std::lock_guard lock(m);
    // The first four bytes are the record's u32 length; the media header follows them. The index
    // must be below record_count(), and the caller must not hold the mutex, which is taken here.
    return proto::read_media_header(std::span(*records[i]).subspan(4))->seq;
  }
  std::size_t injected_count() {
    std::lock_guard lock(m);
    return injected.size();
  }
  std::size_t record_count() {
    std::lock_guard lock(m);
    return records.size();
  }
  bool keyframe(std::size_t i) {
    std::lock_guard lock(m);
    return proto::read_media_header(std::span(*records[i]).subspan(4))->flags & proto::media_flags::kKeyframe;
  }

  std::shared_ptr<testing::Script> script = std::make_shared<testing::Script>();
  // Pauses of 1 ms keep a capture that has to be opened again from slowing the tests.
  std::shared_ptr<CaptureRegistry> registry =
      testing::scripted_registry(script, {.open_retry = 1ms, .reopen_pause = 1ms});
  std::vector<proto::DisplayInfo> displays;
  bool listing_fails = false;
  // The same object the pipeline waits on, so a test can use up the credit from outside.
  std::shared_ptr<link::FlowState> flow = std::make_shared<link::FlowState>();
  std::atomic<int> sound_opened{0}, mic_looked_up{0};
  // Guards msgs, records, offered, refuse_next_video and injected, which the port's callbacks
  // touch while the test thread reads them.
  std::mutex m;
  // What the port itself pushes through its parameters. Messages from the session link go to the
  // producer's queue instead and are read with sent().
  std::vector<HostMsg> msgs;
  std::vector<link::host::MediaRecord> records;
  std::vector<std::vector<std::uint8_t>> offered;
  bool refuse_next_video = false;
  std::vector<input::Record> injected;
  // Declared after the containers that the callbacks write to, so this and the port are destroyed
  // before them.
  std::optional<HostDesktop> desktop;
  std::unique_ptr<link::host::DesktopPort> port;
  // Declared before the session, so the runtime is still there when the session is destroyed.
  rt::Runtime rt{{.workers = 2}};
  link::SendQueueProducer producer{std::make_shared<link::SendQueue>()};
  std::unique_ptr<link::host::DesktopSession> session;
};

TEST_F(Desktop, HelloSaysLinuxWithNoSystemActions) {
  for (auto list : {std::vector<proto::DisplayInfo>{}, std::vector{display(0, 0), display(1, 64)}}) {
    // Each pass lists anew through the same port; the empty list stands for a host without a
    // screen, whose current display is reported as 0.
    displays = list;
    auto scan = port->enumerate_displays();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->displays, list);
    auto h = port->host_hello(scan->displays, list.empty() ? 0 : 1);
    EXPECT_EQ(h.platform, proto::HostPlatform{proto::HostPlatform::Linux});
    EXPECT_TRUE(h.actions.empty());
    EXPECT_FALSE(h.touch);
    EXPECT_EQ(h.version, "0.2.3");
    EXPECT_EQ(h.codecs, std::vector<proto::Codec>{proto::Codec::H264});
    EXPECT_EQ(h.displays, list);
    EXPECT_EQ(h.current_display, list.empty() ? 0 : 1);
  }
}

// A clipboard whose every look would wait for its owner (as the first one waits for the
// connection): the controller's text must be handed over without any look, and the provider
// made later must not report that text back as a local change.
TEST_F(Desktop, TheControllersClipboardTextIsHandedOverWithoutWaiting) {
  struct Counting final : clipboard::ClipboardBackend {
    std::atomic<int> looks{0};
    std::uint32_t seq = 1;
    std::string text;
    // The comma operator counts the look and then returns the sequence number. Any look made by
    // clipboard_write itself would show in the count.
    std::uint32_t sequence() override { return ++looks, seq; }
    std::expected<std::string, ReadFailure> get_text() override { return text; }
    bool set_text(const std::string& t) override {
      text = t;
      // A write moves the sequence on just as a local copy would, so the provider can't tell the
      // two apart by the number alone: it needs what the session noted about its own write.
      ++seq;
      return true;
    }
  };
  auto clip = std::make_shared<Counting>();
  std::vector<std::function<void()>> jobs;
  clipboard::set_backend(clip);
  // Jobs are held instead of run, so the test decides when they happen and can look at the state
  // between the handover and the write.
  clipboard::set_job_runner([&](std::function<void()> j) { jobs.push_back(std::move(j)); });
  port->clipboard_write("from the controller");
  EXPECT_EQ(clip->looks, 0);
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  jobs.clear();
  EXPECT_EQ(clip->text, "from the controller");
  // A read is a job whose result can show up no earlier than a later call, so one look would prove
  // little. Running the queued jobs between the calls gives a wrongly reported text the chance to
  // appear.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(port->clipboard_watch(), std::nullopt);
    // The list is taken out before it is run, because a job may queue another one, and growing the
    // vector while looping over it would invalidate the loop.
    for (auto& j : std::exchange(jobs, {})) j();
  }
  // The runner refers to the local job list, so it must be removed before this function returns.
  clipboard::set_job_runner(nullptr);
  clipboard::set_backend(nullptr);
}

TEST_F(Desktop, OnePipelineAtATimeAndHeldInputLetGoBeforeEachStart) {
  displays = {display(0, 0), display(1, 64)};
  ASSERT_TRUE(port->start_input());
  EXPECT_EQ(threads_named("tessary-encoder"), 0);
  EXPECT_FALSE(port->pipeline_running());
  port->update_settings(proto::QualitySettings{});  // no pipeline: nothing to do
  port->request_keyframe(std::nullopt);

  proto::QualitySettings q;
  q.fps = 30;
  q.adaptive = false;
  port->start_pipeline(displays[0], 0, q);
  EXPECT_TRUE(port->pipeline_running());
  EXPECT_TRUE(eventually([] { return threads_named("tessary-encoder") == 1; }));
  script->push({.image = 1});
  ASSERT_TRUE(eventually([&] { return record_count() >= 1; }));
  EXPECT_TRUE(keyframe(0));

  port->forward_input({proto::InputEvent{proto::InputEvent::Key{"KeyA", true}}}, displays[0]);
  // The press has to arrive before the restart; otherwise the second record couldn't be put down
  // to start_pipeline letting the key go.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return injected.size() == 1;
  }));
  port->start_pipeline(displays[1], 1, q);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return injected.size() == 2;
  }));
  {
    std::lock_guard lock(m);
    // The same key code with the key-up flag: the release belongs to the key pressed above.
    EXPECT_EQ(injected[1].vk, injected[0].vk);
    EXPECT_TRUE(injected[1].flags & input::key_flags::kKeyUp);
  }
  // One and not two: start_pipeline stops the old pipeline before it makes the new one.
  EXPECT_TRUE(eventually([] { return threads_named("tessary-encoder") == 1; }));

  port->stop_pipeline();
  EXPECT_FALSE(port->pipeline_running());
  // A capture thread carries its starter's name for a moment before it takes its own.
  EXPECT_TRUE(eventually([] { return threads_named("tessary-encoder") == 0; }));
}

TEST_F(Desktop, ARefusedVideoRecordIsOfferedAgainWhole) {
  displays = {display(0, 0)};
  refuse_next_video = true;
  proto::QualitySettings q;
  q.fps = 30;
  port->start_pipeline(displays[0], 0, q);
  script->push({.image = 1});
  ASSERT_TRUE(eventually([&] { return record_count() >= 1; }));
  std::lock_guard lock(m);
  // The first offer was refused and the second taken, so records[0] is the second offer. The
  // wrapper moves the bytes out for the offer and back after a refusal; a missed step back would
  // make the second offer empty.
  ASSERT_GE(offered.size(), 2u);
  EXPECT_GT(offered[0].size(), 24u);
  EXPECT_EQ(offered[1], offered[0]);
  EXPECT_EQ(*records[0], offered[0]);
}

TEST_F(Desktop, SoundAndMicrophoneOnlyWhenAsked) {
  displays = {display(0, 0)};
  ASSERT_TRUE(port->start_input());
  port->start_pipeline(displays[0], 0, proto::QualitySettings{});
  port->stop_pipeline();
  // Gives a source or lookup started by mistake on another thread time to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sound_opened.load(), 0);
  EXPECT_EQ(mic_looked_up.load(), 0);
  EXPECT_EQ(port->sound_status(), nullptr);
  EXPECT_EQ(port->mic_state(), nullptr);

  // Starting succeeds although the device can't be opened: the failure comes later, through the
  // watch that sound_status returns.
  ASSERT_TRUE(port->start_system_audio());
  ASSERT_NE(port->sound_status(), nullptr);
  EXPECT_TRUE(eventually([&] { return port->sound_status()->get().has_value(); }));
  EXPECT_GE(sound_opened.load(), 1);
  port->stop_system_audio();
  // The watch lives in the sound handle that stop_system_audio drops, so a pointer fetched before
  // the stop must not be used after it.
  EXPECT_EQ(port->sound_status(), nullptr);

  EXPECT_EQ(port->find_virtual_mic().state, proto::MicState::NoDevice);
  // The claim succeeds without a device too; it makes this session, number 7, the owner until
  // stop_mic gives the microphone back.
  auto started = port->start_mic();
  ASSERT_TRUE(started);
  EXPECT_TRUE(port->mic_running());
  EXPECT_EQ(port->mic_owner().get(), std::optional<std::uint64_t>(7));
  port->stop_mic();
  EXPECT_FALSE(port->mic_running());
  EXPECT_EQ(port->mic_owner().get(), std::nullopt);
  std::lock_guard lock(m);
  // The port hands states to the session link, which reports them; it sends none itself.
  for (auto& msg : msgs) EXPECT_FALSE(std::holds_alternative<HostMsg::Mic>(msg.v));
}

// The session link's reader keeps the microphone sink and may hand it a record after the port
// has ended: the record goes nowhere, and nothing of the ended port is touched.
TEST_F(Desktop, TheMicrophoneSinkOutlivesThePort) {
  tessary::testing::LogCapture lines("tessary_lib::host::mic=debug");
  // A microphone record whose payload no Opus decoder takes (63 frames in one packet): the
  // microphone thread says so, which shows that the record reached it.
  auto record = [] {
    proto::MediaHeader h;
    h.kind = proto::MediaKind::Audio;
    // Sixteen payload bytes of 0xFF follow the header. The first asks for 20 ms frames with a
    // count byte after it, and the low six bits of that byte give 63 frames: 1260 ms, where Opus
    // allows 120 ms in a packet. There is no length in front, unlike the video records.
    std::vector<std::uint8_t> r(proto::kMediaHeaderLen + 16, 0xFF);
    h.write(r.data());
    return r;
  };
  constexpr std::string_view kDecoded = "can't decode a microphone packet";
  auto sink = port->mic_sink();
  ASSERT_TRUE(port->start_mic());
  sink->push(record());
  ASSERT_TRUE(eventually([&] { return lines.count(kDecoded) == 1; }, 60s)) << "the sink feeds the running microphone";

  // The destructor stops the microphone, which empties the slot shared with the sink. The sink
  // itself lives on through the pointer held here.
  port.reset();
  EXPECT_EQ(mic::owner_slot().holder(), std::nullopt) << "the ended port gave the microphone back";
  // Waiting for the thread to end means that no line from the first record can still arrive and be
  // mistaken for the late one's.
  ASSERT_TRUE(eventually([] { return threads_named("tessary-mic") == 0; }, 60s)) << "its microphone thread ended";
  sink->push(record());
  EXPECT_EQ(lines.count(kDecoded), 1u) << "a late record reached a microphone";
}

using Request = link::host::ControllerRequest;

TEST_F(Desktop, WithoutDisplaysTheControllerLearnsSoAndNoEncoderStarts) {
  struct Case {
    const char* name;
    bool listing_fails;
    bool sound;
  } cases[] = {{"no screen", false, false}, {"the listing failed", true, false}, {"no screen, sound asked", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // start_session used up the port, so each case needs a new one. The fixture's members outlive
    // this, which is why the listing flag and the sound count are set again below.
    TearDown();
    SetUp();
    listing_fails = c.listing_fails;
    sound_opened = 0;
    ASSERT_TRUE(start_session(c.sound));
    auto msgs = sent();
    // At least two, since a case with sound may add messages of its own; the hello and the notice
    // must still come first, in this order.
    ASSERT_GE(msgs.size(), 2u);
    auto* hello = std::get_if<HostMsg::Hello>(&msgs[0].v);
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->hello.displays.empty());
    EXPECT_EQ(hello->hello.platform, proto::HostPlatform{proto::HostPlatform::Linux});
    // A failed listing and an empty one look the same to the controller: an empty display list and
    // this notice.
    EXPECT_EQ(msgs[1], (HostMsg{HostMsg::Notice{proto::Notice{proto::Notice::NoDisplays{}}}}));
    EXPECT_FALSE(session->port().pipeline_running());
    EXPECT_EQ(threads_named("tessary-encoder"), 0);
    // Settings are kept for a later pipeline, and a keyframe request with none running is a no-op.
    ASSERT_TRUE(request(Request{Request::Settings{proto::QualitySettings{}}}));
    ASSERT_TRUE(request(Request{Request::RequestKeyframe{std::nullopt}}));
    EXPECT_EQ(threads_named("tessary-encoder"), 0);
    EXPECT_EQ(session->port().sound_status() != nullptr, c.sound);
    if (c.sound) EXPECT_TRUE(eventually([&] { return sound_opened.load() > 0; }));
    else EXPECT_EQ(sound_opened.load(), 0);
  }
}

TEST_F(Desktop, SelectDisplayAndKeyframeRequestsReachTheRunningPipeline) {
  displays = {display(0, 0), display(1, 64)};
  ASSERT_TRUE(port->start_input());
  ASSERT_TRUE(start_session(false));
  // Throws away what the start sent, so that later calls show what the requests caused and nothing
  // else.
  sent();
  script->push({.image = 1});
  ASSERT_TRUE(eventually([&] { return record_count() >= 1; }));
  std::size_t n = settle();  // the picture and its repeats
  ASSERT_TRUE(keyframe(0));
  const std::uint32_t first_key = seq(0);

  ASSERT_TRUE(request(Request{Request::Input{{proto::InputEvent{proto::InputEvent::Key{"KeyA", true}}}}}));
  ASSERT_TRUE(eventually([&] { return injected_count() == 1; }));
  // The screen shown, or one past the list: nothing restarts and nothing is let go.
  for (std::uint8_t index : {std::uint8_t{0}, std::uint8_t{2}}) {
    ASSERT_TRUE(request(Request{Request::SelectDisplay{index}}));
    EXPECT_TRUE(sent().empty());
  }
  // A keyframe newer than the one the controller misses went out already: nothing to send.
  ASSERT_TRUE(request(Request{Request::RequestKeyframe{first_key - 1}}));
  EXPECT_EQ(settle(), n);
  EXPECT_EQ(injected_count(), 1u);
  // Naming the last keyframe itself means that nothing newer has gone out, so a new one is due;
  // naming none asks for one outright.
  for (std::optional<std::uint32_t> after : {std::optional<std::uint32_t>(first_key), std::optional<std::uint32_t>()}) {
    ASSERT_TRUE(request(Request{Request::RequestKeyframe{after}}));
    ASSERT_TRUE(eventually([&] { return record_count() > n; }));
    // Records 0 to n-1 were there before the request, so index n is the first one after it.
    EXPECT_TRUE(keyframe(n));
    n = settle();
  }

  ASSERT_TRUE(request(Request{Request::SelectDisplay{1}}));
  EXPECT_EQ(session->current_display(), 1);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<HostMsg::Displays>(msgs[0].v).current, 1);
  ASSERT_TRUE(eventually([&] { return injected_count() == 2; }));  // the held key let go
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(injected[1].flags & input::key_flags::kKeyUp);
  }
  script->push({.image = 2});
  ASSERT_TRUE(eventually([&] { return record_count() > n; }));
  EXPECT_TRUE(keyframe(n));  // a new pipeline starts with a keyframe
  EXPECT_TRUE(eventually([] { return threads_named("tessary-encoder") == 1; }));
}

TEST_F(Desktop, APipelineHeldByFlowControlStopsWhenAsked) {
  displays = {display(0, 0), display(1, 64)};
  ASSERT_TRUE(start_session(false));
  script->push({.image = 1});
  ASSERT_TRUE(eventually([&] { return record_count() >= 1; }));
  settle();
  // Every frame's credit taken: the encoder waits in flow control for acknowledgements that
  // never come.
  for (int i = 0; i < 32; ++i) link::flow_record_sent(*flow, 100, link::FlowClock::now());
  std::size_t n = record_count();
  script->push({.image = 2});
  // Waits until the encoder has really run into the limit; stopping it earlier wouldn't test a
  // held pipeline.
  ASSERT_TRUE(eventually([&] { return flow->view().limited; }));
  EXPECT_EQ(settle(), n);
  // A restart stops the held pipeline first, and the session's end stops the new one; each
  // returns (run_on gives up on a hang).
  ASSERT_TRUE(request(Request{Request::SelectDisplay{1}}));
  EXPECT_TRUE(eventually([] { return threads_named("tessary-encoder") == 1; }));
  // The session object is kept so that its port can still be asked. TearDown takes it down once
  // more, so a second take_down has to be harmless.
  rt::testing::run_on(rt, session->take_down());
  EXPECT_FALSE(session->port().pipeline_running());
  EXPECT_TRUE(eventually([] { return threads_named("tessary-encoder") == 0; }));
}

}  // namespace
}  // namespace tessary::app::host
