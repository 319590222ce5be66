#include "app/host/session.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/clipboard/clipboard.h"
#include "app/config/host_identity.h"
#include "app/host/audio/audio.h"
#include "app/host/audio/session_link.h"
#include "app/host/capture/displays.h"
#include "app/host/mic/mic.h"
#include "app/host/pipeline.h"
#include "base/log.h"

namespace tessary::app::host {

namespace {

constexpr std::string_view kSessionLog = "tessary_lib::host::session";

Status push_result(link::host::PushResult r) {
  switch (r) {
    case link::host::PushResult::Queued: return {};
    case link::host::PushResult::Full: return fail("the session's send queue is full");
    case link::host::PushResult::Closed: return fail("the session's send queue is closed");
    case link::host::PushResult::OverBudget: return fail("a message exceeds the session's frame budget");
  }
  return fail("the session's send queue refused a message");
}

// Holds the session's sink slot, not the session: the session link's reader keeps the sink and
// may still hand it a record after the port has ended (the slot is empty by then).
class SessionMic final : public link::host::MicSink {
 public:
  explicit SessionMic(HostSession& s) : slot_(s.sink_slot) {}
  void push(std::vector<std::uint8_t> packet) override { mic::mic_sink_send(*slot_, std::move(packet)); }

 private:
  std::shared_ptr<MicSinkSlot> slot_;
};

class SessionDesktop final : public link::host::DesktopPort {
 public:
  SessionDesktop(link::host::DesktopSessionParams params, const DesktopBackends& b)
      : params_(std::move(params)), b_(b) {
    media_.session_id = params_.session_id;
    media_.push_send_queue = [push = params_.push](proto::HostMsg m) { return push_result(push(m)); };
    // Sound goes straight into the session link's audio queue, which carries each record
    // behind its u32 length the way the video channel does; the sound thread's are bare.
    media_.audio_sender = AudioQueueSender([offer = params_.audio](MediaRecord& bare) {
      auto framed = std::make_shared<std::vector<std::uint8_t>>(4 + bare->size());
      const auto len = static_cast<std::uint32_t>(bare->size());
      for (int i = 0; i < 4; ++i) (*framed)[i] = static_cast<std::uint8_t>(len >> (8 * i));
      std::copy(bare->begin(), bare->end(), framed->begin() + 4);
      link::host::MediaRecord rec = std::move(framed);
      return offer(rec);
    });
    mic_sink_ = std::make_shared<SessionMic>(media_);
  }

  ~SessionDesktop() override {
    // Whatever the link didn't take down goes now; nothing here may outlive the session.
    stop_pipeline();
    stop_system_audio();
    stop_mic();
    end_input();
  }

  Result<link::host::DisplayScan> enumerate_displays() override {
    auto list = b_.list_displays();
    if (!list) return fail(std::move(list.error()));
    return link::host::DisplayScan{std::move(*list), std::nullopt};
  }

  proto::HostHello host_hello(const std::vector<proto::DisplayInfo>& displays, std::uint8_t current) override {
    return make_host_hello(displays, current, b_.makers->codecs);
  }

  Status start_input() override {
    input_.emplace(params_.session_id, b_.injector ? b_.injector() : nullptr);
    return {};
  }
  void forward_input(std::vector<proto::InputEvent> events, const std::optional<proto::DisplayInfo>& display) override {
    if (input_) input_->forward(std::move(events), display);
  }
  void end_input() override {
    if (input_) input_->end();
  }

  void start_pipeline(const proto::DisplayInfo&, std::uint8_t index, const proto::QualitySettings& settings) override {
    // Keys and buttons held on the old picture are let go before the new one shows.
    if (input_) input_->release_all();
    stop_pipeline();
    auto control = std::make_shared<PipelineControl>();
    control->flow = params_.flow;
    control->cursors = params_.cursors;
    control->settings = settings;
    PipelineParams p;
    p.control = control;
    p.video = [offer = params_.video](std::vector<std::uint8_t>& record) {
      auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(record));
      link::host::MediaRecord shared = owned;
      rt::SendResult r = offer(shared);
      // The pipeline offers a refused record again: give it back.
      if (shared) {
        shared.reset();
        record = std::move(*owned);
      }
      return r;
    };
    p.push = params_.push;
    p.display = index;
    p.captures = b_.captures;
    p.makers = *b_.makers;
    try {
      pipeline_ = std::make_unique<PipelineHandle>(std::move(p));
    } catch (const std::system_error& e) {
      // A session that can't have an encoder thread can't go on as it promised the controller.
      TLOG_ERROR(kSessionLog, "spawn encoder: {}", e.what());
      std::abort();
    }
  }

  void stop_pipeline() override {
    if (!pipeline_) return;
    pipeline_->stop();
    pipeline_.reset();
  }
  bool pipeline_running() const override { return pipeline_ && !pipeline_->finished(); }
  void update_settings(const proto::QualitySettings& settings) override {
    if (pipeline_) host::update_settings(pipeline_->control(), settings);
  }
  void request_keyframe(std::optional<std::uint32_t> after) override {
    if (pipeline_) host::request_keyframe(pipeline_->control(), after);
  }

  Status start_system_audio() override { return audio::start_system_audio(media_); }
  void stop_system_audio() override {
    if (!media_.audio) return;
    audio::stop_system_audio(*media_.audio);
    media_.audio.reset();
  }
  rt::Watch<std::optional<std::string>>* sound_status() override {
    return media_.audio ? &media_.audio->failure() : nullptr;
  }
  std::uint64_t sound_reported() const override { return media_.audio ? media_.audio->seen : 0; }

  bool mic_supported() const override { return params_.mic_negotiated; }
  std::shared_ptr<link::host::MicSink> mic_sink() override { return mic_sink_; }
  proto::HostMsg::Mic find_virtual_mic() override { return mic::find_virtual_mic(params_.session_id); }
  Result<proto::HostMsg::Mic> start_mic() override { return mic::claim_mic(media_); }
  void stop_mic() override { mic::stop_mic(media_); }
  bool mic_running() const override { return media_.mic != nullptr; }
  rt::Watch<proto::HostMsg::Mic>* mic_state() override {
    return media_.mic ? &media_.mic->shared->state.watch() : nullptr;
  }
  rt::Watch<std::optional<std::uint64_t>>& mic_owner() override { return mic::owner_slot().watch(); }

  // Never waits: the text goes to the clipboard's writer job, without the provider (whose
  // making may wait for the clipboard's connection).
  void clipboard_write(std::string text) override { clipboard::write_text(std::move(text), clipboard_seen_); }
  std::optional<std::string> clipboard_watch() override { return clipboard().clipboard_watch(); }
  // Only the first look may wait, for the clipboard's connection; the provider's reads are jobs.
  bool clipboard_watch_is_quick() const override { return clipboard_ != nullptr; }

 private:
  clipboard::ClipboardProvider& clipboard() {
    // Made on first use: it reads the clipboard's sequence, which only a session that uses the
    // clipboard should pay for.
    if (!clipboard_) clipboard_ = std::make_unique<clipboard::ClipboardProvider>(clipboard_seen_);
    return *clipboard_;
  }

  link::host::DesktopSessionParams params_;
  DesktopBackends b_;
  HostSession media_;
  std::shared_ptr<SessionMic> mic_sink_;
  std::optional<input::SessionInput> input_;
  std::unique_ptr<PipelineHandle> pipeline_;
  // What this session last wrote or reported, shared by its writes and its provider.
  clipboard::SeenCell clipboard_seen_ = clipboard::new_seen_cell();
  std::unique_ptr<clipboard::ClipboardProvider> clipboard_;
};

}  // namespace

proto::HostHello make_host_hello(const std::vector<proto::DisplayInfo>& displays, std::uint8_t current,
                                 std::vector<proto::Codec> codecs) {
  const auto& me = config::host_identity();
  proto::HostHello h;
  h.hostname = me.name;
  h.os = me.os;
  h.version = std::string(kHostVersion);
  h.displays = displays;
  h.current_display = current;
  h.codecs = std::move(codecs);
  h.platform = proto::HostPlatform{proto::HostPlatform::Linux};
  h.touch = false;
  return h;
}

HostDesktop::HostDesktop(DesktopBackends backends) : b_(std::move(backends)) {
  if (!b_.list_displays) b_.list_displays = [] { return list_displays(); };
  if (!b_.captures) b_.captures = CaptureRegistry::process();
  if (!b_.makers) b_.makers = EncoderMakers::platform();
}

std::unique_ptr<link::host::DesktopPort> HostDesktop::open_session(link::host::DesktopSessionParams params) {
  return std::make_unique<SessionDesktop>(std::move(params), b_);
}

}  // namespace tessary::app::host
