// An in-process host end to end: start_host with its real runner and desktop, a private Xvfb with
// two monitors, a temporary config.toml, tessary-relay on loopback and scripted controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <opus.h>

#include "app/config/host_store.h"
#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "app/host/host.h"
#include "app/host/input/x_logger.h"
#include "app/host/session.h"
#include "base/log.h"
#include "link/host/desktop.h"
#include "link/secure/crypto.h"
#include "link/session/merge.h"
#include "proto/media/media.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/pulse.h"
#include "tests/fixtures/xvfb.h"
#include "tests/host/tapped_desktop.h"
#include "tests/fixtures/probes.h"
#include "tests/relay/relay_process.h"
#include "tests/session/controller.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;
using tessary::testing::RelayProcess;
using tessary::testing::SessionController;
using tessary::testing::TappedDesktop;

// A record as the video channel carries it, without its u32 length.
std::span<const std::uint8_t> record(const link::host::MediaRecord& r) { return std::span(*r).subspan(4); }

bool is_keyframe(const link::host::MediaRecord& r) {
  auto h = proto::read_media_header(record(r));
  return h && (h->flags & proto::media_flags::kKeyframe);
}

// The H.264 NAL unit types of an Annex B access unit.
std::vector<int> nal_types(std::span<const std::uint8_t> au) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) out.push_back(au[i + 3] & 0x1f);
  return out;
}

struct Decoded {
  bool ok = false;
  std::string errors;
  std::size_t frames = 0;
  std::array<std::uint8_t, 3> centre{};  // RGB at the centre of the last picture
};

// Decodes the records' access units with ffmpeg, as a viewer would get them.
Decoded decode(const std::vector<link::host::MediaRecord>& records, const std::filesystem::path& dir) {
  Decoded d;
  auto h = proto::read_media_header(record(records.front()));
  const auto in = dir / "video.h264", out = dir / "video.rgb", err = dir / "ffmpeg.err";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& r : records) {
      auto p = proto::media_payload(record(r));
      f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  std::string cmd = "ffmpeg -nostdin -y -v error -f h264 -i '" + in.string() + "' -f rawvideo -pix_fmt rgb24 '" +
                    out.string() + "' 2>'" + err.string() + "'";
  d.ok = std::system(cmd.c_str()) == 0;
  d.errors = config::testing::read_file(err);
  std::string pixels = config::testing::read_file(out);
  const std::size_t frame = std::size_t{h->width} * h->height * 3;
  d.frames = pixels.size() / frame;
  if (d.frames > 0) {
    std::size_t at = (d.frames - 1) * frame + (std::size_t{h->height} / 2 * h->width + h->width / 2) * 3;
    for (int i = 0; i < 3; ++i) d.centre[i] = static_cast<std::uint8_t>(pixels[at + i]);
  }
  return d;
}

// The records from the last keyframe on.
std::vector<link::host::MediaRecord> from_last_keyframe(const std::vector<link::host::MediaRecord>& all) {
  for (std::size_t i = all.size(); i-- > 0;)
    if (is_keyframe(all[i])) return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
  return {};
}

class HostEndToEnd : public config::testing::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    if (std::getenv("TESSARY_LOG")) log::init_cli_logging();
    os::set_secret_store(config::testing::fake_secret_store("me"));
    choose_lang(Lang::En);
    auto x = tessary::testing::Xvfb::start({.two_monitors = true});
    if (!x) GTEST_SKIP() << x.error();
    xvfb_.emplace(std::move(*x));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // The relay keeps its certificate in files so that a restarted relay has the same one.
    relay_args_ = {"--cert", (dir_ / "relay.crt").string(), "--key", (dir_ / "relay.key").string()};
    relay_.emplace(relay_args_);
  }
  void TearDown() override {
    if (host_) {
      host_->runner->abort_all();
      rt::testing::run_on(rt_, host_->runner->wait());
      host_.reset();
    }
    os::set_secret_store(nullptr);
    ConfigDir::TearDown();
  }

  void start(config::Consent consent) {
    settings_.consent = consent;
    HostServices s;
    s.relay = link::RelaySettings{relay_->address(), "host-machine", "Debian 12",
                                  link::CertTrust::fixed_to(relay_->fingerprint())};
    s.desktop = desktop_;
    s.files = link::host::no_file_transfers;
    s.direct.probes = tessary::testing::loopback_probe_targets();
    HostStartOptions o;
    o.settings = &settings_;
    o.main_loop = relay_main_loop(std::move(s));
    host_.emplace(start_host(rt_.executor(), shared_, std::move(o)));
    ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.code.has_value(); }));
  }
  // A controller that runs its handshake with the code the host shows, up to the host's verdict:
  // by pairing code, or (given the host's key) as a controller the host knows.
  std::unique_ptr<SessionController> controller(std::string name, const std::array<std::uint8_t, 32>& key,
                                                std::optional<link::noise::PublicKey> host_key = std::nullopt,
                                                std::string machine = {}) {
    auto st = shared_.snapshot().host;
    SessionController::Options o;
    if (host_key) {
      o.handshake.pattern = link::TrustState{link::TrustState::Known};
      o.handshake.host_key = host_key;
    } else {
      o.handshake.pattern = link::TrustState{link::TrustState::Pairing};
      o.handshake.pairing_code = st.pairing.value_or("");
    }
    o.handshake.control_code = *st.code;
    o.handshake.intro.name = std::move(name);
    o.handshake.static_key = key;
    o.machine = std::move(machine);
    auto c = std::make_unique<SessionController>(rt_, relay_->address(), relay_->fingerprint(), std::move(o));
    EXPECT_TRUE(c->connect(*st.code));
    auto v = c->handshake();
    EXPECT_TRUE(v.verdict && !v.verdict->refusal) << v.error;
    return c;
  }
  // Answers the one request waiting for the local user; `shown` gets the request as listed.
  void answer(bool allow, state::Controller* shown = nullptr) {
    ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.requests.size() == 1; }));
    auto req = shared_.snapshot().host.requests[0];
    if (shown) *shown = req;
    host_->gate->gate_answer(req.session_id, allow);
    ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.requests.empty(); }));
  }
  static std::array<std::uint8_t, 32> new_key() {
    std::array<std::uint8_t, 32> k;
    link::crypto::random_bytes(k);
    return k;
  }

  rt::Runtime rt_{{.workers = 4}};
  std::optional<tessary::testing::Xvfb> xvfb_;
  std::vector<std::string> relay_args_;
  std::optional<RelayProcess> relay_;
  config::Config settings_;
  state::HostShared shared_;
  std::shared_ptr<TappedDesktop> desktop_ = std::make_shared<TappedDesktop>();
  std::optional<Host> host_;
};

TEST_F(HostEndToEnd, PairedByCodeThenKnownByKeyAskedAndDeclined) {
  start(config::Consent::Ask);
  // The code is shown just before the server state turns connected.
  EXPECT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.server == proto::ServerState::connected(); }));
  const auto alice_key = new_key();

  auto allowed = controller("alice", alice_key);
  answer(true);
  ASSERT_TRUE(allowed->wait_for<proto::HostMsg::Hello>());
  auto hello = allowed->messages_of<proto::HostMsg::Hello>()[0].hello;
  EXPECT_EQ(hello.displays.size(), 2u);
  EXPECT_EQ(hello.platform, proto::HostPlatform{proto::HostPlatform::Linux});
  EXPECT_TRUE(hello.actions.empty());
  ASSERT_TRUE(rt::testing::eventually([&] { return shared_.snapshot().host.controllers.size() == 1; }));
  EXPECT_TRUE(rt::testing::eventually([&] { return allowed->video_records() > 0; }));

  // The pairing is in config.toml, with the name the controller gave.
  auto stored = config::read_host_state().paired;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "alice");
  EXPECT_EQ(shared_.snapshot().host.paired, 1u);
  allowed.reset();

  // The same controller again, by its key alone: still asked, as consent says.
  auto known = controller("alice", alice_key, host_->gate->public_key());
  answer(true);
  ASSERT_TRUE(known->wait_for<proto::HostMsg::Hello>());
  EXPECT_EQ(config::read_host_state().paired.size(), 1u);
  known.reset();

  // A computer name longer than a request shows: listed cut to its first 64 characters.
  const std::string long_name = std::string(60, 'b') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  auto declined = controller("bob", new_key(), std::nullopt, long_name);
  state::Controller shown;
  answer(false, &shown);
  EXPECT_EQ(shown.peer.name, std::string(60, 'b') + "\u00e9\u00e9\u00e9\u00e9");
  ASSERT_TRUE(declined->wait_for<proto::HostMsg::Bye>());
  EXPECT_EQ(declined->messages_of<proto::HostMsg::Bye>()[0].reason, proto::ByeReason{proto::ByeReason::Declined});
  EXPECT_TRUE(declined->messages_of<proto::HostMsg::Hello>().empty());
  EXPECT_EQ(declined->video_records(), 0u);
}

TEST_F(HostEndToEnd, VideoDecodesKeyframesComeOnRequestAndTheControllerChoosesTheScreen) {
  auto painter = tessary::testing::XClient::connect(xvfb_->display());
  ASSERT_TRUE(painter) << painter.error();
  // Screen 0 is the monitor at the origin (the primary), screen 1 the one to its right.
  painter->fill(0, 0, 1920, 1080, 0xd02020);
  painter->fill(1920, 0, 1920, 1080, 0x2040e0);
  start(config::Consent::Unattended);
  auto c = controller("alice", new_key());
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Hello>());
  ASSERT_TRUE(rt::testing::eventually([&] { return desktop_->video().size() >= 2; }));

  auto first = desktop_->video();
  ASSERT_TRUE(is_keyframe(first[0]));
  EXPECT_TRUE(std::ranges::count(nal_types(proto::media_payload(record(first[0]))), 5) > 0) << "an IDR picture first";
  auto d = decode(first, dir_);
  EXPECT_TRUE(d.ok && d.errors.empty()) << d.errors;
  EXPECT_EQ(d.frames, first.size());
  EXPECT_GT(d.centre[0], 150);  // red: screen 0
  EXPECT_LT(d.centre[2], 100);

  // A still screen sends nothing more; a controller missing a record after the last keyframe
  // gets a new one.
  auto sent = desktop_->video();
  auto seen = sent.size();
  ASSERT_TRUE(c->send(proto::ControllerMsg::RequestKeyframe{proto::read_media_header(record(sent.back()))->seq}));
  ASSERT_TRUE(rt::testing::eventually([&] {
    auto v = desktop_->video();
    return v.size() > seen && std::any_of(v.begin() + static_cast<std::ptrdiff_t>(seen), v.end(), is_keyframe);
  }));

  // Screen 1: a new pipeline, starting with a keyframe of the blue monitor.
  seen = desktop_->video().size();
  ASSERT_TRUE(c->send(proto::ControllerMsg::SelectDisplay{1}));
  std::vector<link::host::MediaRecord> after;
  ASSERT_TRUE(rt::testing::eventually([&] {
    auto v = desktop_->video();
    after = from_last_keyframe({v.begin() + static_cast<std::ptrdiff_t>(seen), v.end()});
    return !after.empty();
  }));
  d = decode(after, dir_);
  EXPECT_TRUE(d.ok && d.errors.empty()) << d.errors;
  EXPECT_GT(d.centre[2], 150);  // blue: screen 1
  EXPECT_LT(d.centre[0], 100);
  // Every record sent reaches the controller; the newest may still be on its way.
  EXPECT_TRUE(rt::testing::eventually([&] { return c->video_records() == desktop_->video().size(); }))
      << c->video_records() << " of " << desktop_->video().size() << " records arrived";
}

TEST_F(HostEndToEnd, KeysReachAWindowAndTheClipboardGoesBothWays) {
  auto window = testutil::XLogger::start(xvfb_->display());
  ASSERT_TRUE(window) << window.error();
  start(config::Consent::Unattended);
  auto c = controller("alice", new_key());
  ASSERT_TRUE(c->wait_for<proto::HostMsg::Hello>());

  using E = proto::InputEvent;
  ASSERT_TRUE(c->send(proto::ControllerMsg::Input{link::link_clock_us(), {E::Key{"KeyA", true}, E::Key{"KeyA", false}}}));
  ASSERT_TRUE(rt::testing::eventually([&] {
    for (auto& e : (*window)->events())
      if (e.kind == testutil::XLogger::Event::KeyPress && e.keysym == 'a') return true;
    return false;
  }));

  // Controller to host: the X clipboard holds the text.
  ASSERT_TRUE(c->send(proto::ControllerMsg::Clipboard{"from the controller"}));
  const auto out = dir_ / "clip.out";
  ASSERT_TRUE(rt::testing::eventually([&] {
    std::string cmd = "timeout 5 xclip -o -selection clipboard > '" + out.string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0 && config::testing::read_file(out) == "from the controller";
  }));

  // Host to controller: another program copies, the controller gets the text.
  config::testing::write_file(dir_ / "clip.in", "from the host");
  tessary::testing::Child xclip = tessary::testing::spawn({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", (dir_ / "clip.in").string()},
                                        {"DISPLAY=" + xvfb_->display()});
  EXPECT_TRUE(rt::testing::eventually([&] {
    for (auto& m : c->messages_of<proto::HostMsg::Clipboard>())
      if (m.text == "from the host") return true;
    return false;
  }));
  xclip.stop();
}

// The frequency of the tone in the sound records' Opus packets, by zero crossings of the left
// channel.
std::optional<double> tone_of(const std::vector<link::host::MediaRecord>& records) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  if (err != OPUS_OK) return std::nullopt;
  std::vector<float> left;
  std::vector<float> pcm(5760 * 2);
  for (const auto& r : records) {
    auto p = proto::media_payload(record(r));
    int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
    for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(dec);
  // Only where the tone sounds, less a tenth of a second at each end.
  auto loud = [](float x) { return x > 0.05f || x < -0.05f; };
  auto first = std::find_if(left.begin(), left.end(), loud);
  auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
  if (last - first < 48000 / 2) return std::nullopt;
  first += 4800;
  last -= 4800;
  std::size_t crossings = 0;
  for (auto i = first + 1; i < last; ++i)
    if ((*(i - 1) < 0) != (*i < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(last - first) / 48000.0);
}

TEST_F(HostEndToEnd, ATonePlayedOnTheHostArrivesAsSound) {
  auto pulse = tessary::testing::PulseServer::start();
  if (!pulse) GTEST_SKIP() << pulse.error();
  pulse->use_in_this_process();
  const auto tone = dir_ / "tone.wav";
  std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:duration=30 -ar 48000 -ac 2 '" +
                     tone.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  start(config::Consent::Unattended);
  SessionController::Options o;
  auto st = shared_.snapshot().host;
  o.handshake.pattern = link::TrustState{link::TrustState::Pairing};
  o.handshake.pairing_code = st.pairing.value_or("");
  o.handshake.control_code = *st.code;
  o.handshake.intro.audio = true;
  SessionController c(rt_, relay_->address(), relay_->fingerprint(), std::move(o));
  ASSERT_TRUE(c.connect(*st.code));
  auto v = c.handshake();
  ASSERT_TRUE(v.verdict && !v.verdict->refusal) << v.error;
  ASSERT_TRUE(c.wait_for<proto::HostMsg::Hello>());

  // The tone plays until half a second of it has come: the session's sound capture starts after
  // its Hello and, on a busy machine, can start listening later than a short tone lasts.
  tessary::testing::Child player =
      tessary::testing::spawn({"/usr/bin/paplay", tone.string()}, tessary::testing::current_environment());
  ASSERT_TRUE(player);
  std::optional<double> f;
  const bool heard = rt::testing::eventually([&] { return (f = tone_of(desktop_->audio())).has_value(); });
  player.stop();
  ASSERT_TRUE(heard) << desktop_->audio().size() << " sound records, without half a second of the tone";
  EXPECT_TRUE(rt::testing::eventually([&] { return c.sound_packets() > 0; })) << "the controller got no sound";
  EXPECT_NEAR(*f, 1000.0, 50.0);
}

TEST_F(HostEndToEnd, ARestartedRelayFindsTheHostAgainWithItsNewCodeSaved) {
  start(config::Consent::Unattended);
  const std::string address = relay_->address();
  relay_->stop();
  ASSERT_TRUE(rt::testing::eventually([&] {
    return shared_.snapshot().host.server.state == proto::ServerState::State::Disconnected;
  }));
  EXPECT_FALSE(shared_.snapshot().host.code.has_value());

  relay_.emplace(relay_args_, address);
  // The first delays are under 1.25 s; the host is back well within the wait.
  ASSERT_TRUE(rt::testing::eventually([&] {
    auto st = shared_.snapshot().host;
    return st.server == proto::ServerState::connected() && st.code.has_value();
  }));
  auto code = *shared_.snapshot().host.code;
  auto saved = config::testing::python_toml(file());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["code"]["code"], code);

  auto c = controller("alice", new_key());
  EXPECT_TRUE(c->wait_for<proto::HostMsg::Hello>());
}

}  // namespace
}  // namespace tessary::app::host
