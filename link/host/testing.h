/*
 * Stands in for the desktop and the status display, so that a test can drive a host session
 * without a screen, sound device or microphone. The desktop opens one port per session, and those
 * ports share one host record, where the test sets the answers in advance and later reads what was
 * asked. Video and sound come from threads that a port starts and joins itself, and they reach the
 * session through the callbacks in its parameters. The record's mutex guards its lists, while the
 * atomics can be changed as the threads run. The status double is separate, with its own mutex.
 */
#pragma once
// Doubles of the host engine for the session link's tests: a desktop that records what the
// session asks of it, runs an encoder thread that obeys flow control with synthetic video
// records and a sound thread with synthetic audio records, and lets the test change the
// clipboard, the displays and the microphone; and a host status that keeps what it was told.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "link/host/services.h"
#include "link/session/send_queue.h"
#include "proto/host_msg.h"
#include "link/secure/test_controller.h"
#include "proto/media/media.h"

namespace tessary::link::host::testing {

class FakeStatus : public HostStatusSink, public link::testing::FakeGate::StatusHook {
 public:
  void publish_server_state(const proto::ServerState& s) override {
    std::lock_guard lock(m);
    // Counts changes, not calls: publishing the state already held, including the initial
    // connecting state, leaves the count alone.
    if (!(server == s)) ++server_changes;
    server = s;
  }
  void set_code(std::optional<std::uint32_t> c) override {
    std::lock_guard lock(m);
    code = c;
    // Unlike the server state, a repeated code counts too: setting the same code twice adds two.
    ++code_sets;
  }
  void publish_controller(const ControllerEntry& e) override {
    std::lock_guard lock(m);
    // Appends without looking for an earlier entry, so a session published twice is listed twice
    // until its removal, which erases both.
    controllers.push_back(e);
  }
  void remove_controller(std::uint64_t id) override {
    std::lock_guard lock(m);
    std::erase_if(controllers, [id](const ControllerEntry& e) { return e.session_id == id; });
  }
  void add_request(const ControllerEntry& e) override {
    std::lock_guard lock(m);
    // A repeated request replaces the earlier one of the same session and moves to the end, so a
    // session has at most one entry here.
    std::erase_if(requests, [&](const ControllerEntry& r) { return r.session_id == e.session_id; });
    requests.push_back(e);
  }
  // Takes no lock itself: add_request locks the same mutex, which is not recursive.
  void add(const ControllerEntry& e) override { add_request(e); }
  void withdraw(std::uint64_t id) override {
    std::lock_guard lock(m);
    std::erase_if(requests, [id](const ControllerEntry& e) { return e.session_id == id; });
  }
  // Runs the test's function under the lock, for a consistent look at several fields at once. The
  // function must not call the locking methods above, which would deadlock. The plain auto return
  // type hands back a copy even where the function returns a reference.
  template <class F>
  auto read(F f) {
    std::lock_guard lock(m);
    return f(*this);
  }

  std::mutex m;
  proto::ServerState server = proto::ServerState::connecting();
  int server_changes = 0;
  std::optional<std::uint32_t> code;
  int code_sets = 0;
  std::vector<ControllerEntry> controllers, requests;
};

// What every session of a FakeDesktop shares with the test.
struct FakeHost {
  std::mutex m;
  std::vector<std::string> calls;  // in order: "start_pipeline 0", "end_input", ...
  std::vector<std::vector<proto::InputEvent>> input;  // forwarded batches
  std::vector<proto::DisplayInfo> displays{proto::DisplayInfo{0, "screen-0", 0, 0, 1280, 720, true}};
  bool displays_fail = false;
  std::optional<std::string> clipboard;  // the next text the clipboard watch reports
  std::vector<std::string> clipboard_written;
  bool mic_supported = true;
  proto::HostMsg::Mic mic_lookup{proto::MicState::Ready, std::nullopt};
  // The session id that holds the microphone, or empty. It lives here and not in a port, so that a
  // second session finds it busy.
  rt::Watch<std::optional<std::uint64_t>> mic_owner;
  std::vector<std::vector<std::uint8_t>> mic_packets;
  // This one makes the start itself fail; the next lets the start succeed and then reports a
  // failure through the sound status.
  std::atomic<bool> sound_fails{false};
  std::atomic<bool> sound_fails_after_start{false};
  std::atomic<bool> mic_lookup_throws{false};  // the look-up job itself fails
  std::atomic<std::uint32_t> frame_bytes{2000};  // payload of each synthetic video record; may change while it runs
  // Read by the encoder thread without the lock, so it is to be set before a pipeline starts.
  std::chrono::milliseconds frame_interval{5};
  std::atomic<std::uint32_t> frames_sent{0};

  // Blocking port work (the port's end included) seen on a runtime worker, where it stalls
  // every session; and how many ports have ended.
  std::vector<std::string> on_runtime_worker;
  std::atomic<int> ports_ended{0};

  void note(std::string s) {
    std::lock_guard lock(m);
    calls.push_back(std::move(s));
  }
  // Tells a runtime worker by its thread name, so it must run on the thread that does the work. It
  // takes the mutex itself, so callers call it before they lock.
  void blocking_call(const char* what) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name).starts_with("tessary-rt-")) {
      std::lock_guard lock(m);
      on_runtime_worker.emplace_back(what);
    }
  }
  std::vector<std::string> blocking_on_runtime() {
    std::lock_guard lock(m);
    return on_runtime_worker;
  }
  std::vector<std::string> call_log() {
    std::lock_guard lock(m);
    return calls;
  }
  bool called(const std::string& s) {
    std::lock_guard lock(m);
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
};

class FakePort : public DesktopPort {
 public:
  FakePort(std::shared_ptr<FakeHost> host, DesktopSessionParams p) : host_(std::move(host)), p_(std::move(p)) {}
  // Joins both threads before the members they use go away; destroying a thread that is still
  // joinable would end the process. The count rises last, so a test that sees it knows the threads
  // are over.
  ~FakePort() override {
    host_->blocking_call("end of the port");
    halt_encoder();
    halt_sound();
    host_->ports_ended++;
  }

  Result<DisplayScan> enumerate_displays() override {
    host_->blocking_call("enumerate_displays");
    std::lock_guard lock(host_->m);
    if (host_->displays_fail) return fail("no display server");
    return DisplayScan{host_->displays, std::nullopt};
  }
  proto::HostHello host_hello(const std::vector<proto::DisplayInfo>& d, std::uint8_t current) override {
    proto::HostHello h;
    h.hostname = "fake-host";
    h.os = "Linux";
    h.version = "test";
    h.displays = d;
    h.current_display = current;
    h.codecs = {proto::Codec::H264};
    return h;
  }

  Status start_input() override {
    host_->note("start_input");
    return {};
  }
  void forward_input(std::vector<proto::InputEvent> events, const std::optional<proto::DisplayInfo>&) override {
    if (input_ended_) return;
    std::lock_guard lock(host_->m);
    host_->input.push_back(std::move(events));
  }
  void end_input() override {
    input_ended_ = true;
    host_->note("end_input");
  }

  void start_pipeline(const proto::DisplayInfo&, std::uint8_t index, const proto::QualitySettings& q) override {
    host_->blocking_call("start_pipeline");
    // A running encoder must be joined before the new thread is assigned over it. This also sets
    // the stop flag, so the flag is cleared only afterwards, just before the new thread starts. A
    // restart therefore logs a second start with no stop between.
    halt_encoder();
    host_->note("start_pipeline " + std::to_string(index));
    settings_ = q;
    stop_ = false;
    encoder_ = std::thread([this] { encode(); });
  }
  void stop_pipeline() override {
    host_->blocking_call("stop_pipeline");
    halt_encoder();
    host_->note("stop_pipeline");
  }
  // Stays true after the encoder loop has left by itself, for instance on a closed channel, until
  // a halt joins the thread.
  bool pipeline_running() const override { return encoder_.joinable(); }
  void update_settings(const proto::QualitySettings& q) override {
    settings_ = q;
    host_->note("update_settings " + std::to_string(q.bitrate_kbps));
  }
  void request_keyframe(std::optional<std::uint32_t> after) override {
    // Only logged, as "keyframe 7" or "keyframe any": the synthetic encoder doesn't answer with a
    // key frame.
    host_->note("keyframe " + (after ? std::to_string(*after) : std::string("any")));
  }

  Status start_system_audio() override {
    // Logged before the failure check, so a refused start shows in the call log as well.
    host_->note("start_sound");
    if (host_->sound_fails) return fail("no sound device");
    sound_stop_ = false;
    // A second start needs a stop first, since a joinable thread can't be assigned over.
    sound_ = std::thread([this] { play(); });
    // Taken before the failure below is set, so that this failure counts as newer than the version
    // the session is told was reported.
    sound_reported_ = sound_status_.version();
    // A failure that comes between the start's look and the session's first one.
    if (host_->sound_fails_after_start) set_sound_failure("the device went away");
    return {};
  }
  std::uint64_t sound_reported() const override { return sound_reported_; }
  void stop_system_audio() override {
    halt_sound();
    host_->note("stop_sound");
  }
  rt::Watch<std::optional<std::string>>* sound_status() override { return sound_.joinable() ? &sound_status_ : nullptr; }
  // The test's way to make the sound fail or recover.
  void set_sound_failure(std::optional<std::string> f) { sound_status_.set(std::move(f)); }

  bool mic_supported() const override { return host_->mic_supported && p_.mic_negotiated; }
  std::shared_ptr<MicSink> mic_sink() override { return sink_; }
  proto::HostMsg::Mic find_virtual_mic() override {
    host_->blocking_call("find_virtual_mic");
    if (host_->mic_lookup_throws) throw std::runtime_error("the look-up job broke");
    auto owner = host_->mic_owner.get();
    // Busy only for another session: with owner 7, session 7 still gets the prepared answer and
    // session 8 gets Busy.
    if (owner && *owner != p_.session_id) return {proto::MicState::Busy, std::nullopt};
    std::lock_guard lock(host_->m);
    return host_->mic_lookup;
  }
  Result<proto::HostMsg::Mic> start_mic() override {
    auto owner = host_->mic_owner.get();
    if (owner && *owner != p_.session_id) return proto::HostMsg::Mic{proto::MicState::Busy, std::nullopt};
    host_->mic_owner.set(p_.session_id);
    mic_running_ = true;
    host_->note("start_mic");
    mic_state_.set({proto::MicState::Ready, std::nullopt});
    return proto::HostMsg::Mic{proto::MicState::Ready, std::nullopt};
  }
  void stop_mic() override {
    host_->blocking_call("stop_mic");
    mic_running_ = false;
    host_->mic_owner.set(std::nullopt);
    host_->note("stop_mic");
  }
  bool mic_running() const override { return mic_running_; }
  rt::Watch<proto::HostMsg::Mic>* mic_state() override { return mic_running_ ? &mic_state_ : nullptr; }
  rt::Watch<std::optional<std::uint64_t>>& mic_owner() override { return host_->mic_owner; }

  void clipboard_write(std::string text) override {
    std::lock_guard lock(host_->m);
    host_->clipboard_written.push_back(std::move(text));
  }
  std::optional<std::string> clipboard_watch() override {
    host_->blocking_call("clipboard_watch");
    std::lock_guard lock(host_->m);
    auto t = std::move(host_->clipboard);
    // A moved-from optional still holds a value, so without the reset the next watch would report
    // a text again. Each text is reported once.
    host_->clipboard.reset();
    return t;
  }

 private:
  class Sink : public MicSink {
   public:
    explicit Sink(std::shared_ptr<FakeHost> h) : h_(std::move(h)) {}
    void push(std::vector<std::uint8_t> packet) override {
      std::lock_guard lock(h_->m);
      h_->mic_packets.push_back(std::move(packet));
    }

   private:
    // Its own share of the host record, so a sink still held by the session can take packets after
    // the port has ended.
    std::shared_ptr<FakeHost> h_;
  };

  // Like the real encoder thread: waits for flow control, records the frame as sent, offers
  // it to the video channel (retrying while full) and withdraws it when stopped meanwhile.
  void encode() {
    std::uint32_t n = 0;
    while (!stop_) {
      // Read once per turn, so that the size admitted, the size recorded and the payload agree
      // even if the test changes it meanwhile: 2000 is charged as 2028 throughout.
      const std::uint32_t bytes = host_->frame_bytes;
      std::uint64_t size = bytes + 28;
      if (!flow_admit(*p_.flow, size, stop_)) break;
      std::uint32_t seq = flow_record_sent(*p_.flow, size, FlowClock::now());
      proto::MediaHeader h;
      h.kind = proto::MediaKind::Video;
      // The counter is local to the thread, so the first frame after each pipeline start is the
      // key frame, whatever sequence number flow control gives it.
      h.flags = n++ == 0 ? proto::media_flags::kKeyframe : 0;
      h.seq = seq;
      h.width = 1280;
      h.height = 720;
      h.capture_us = proto::media_time_us(std::chrono::steady_clock::now());
      std::vector<std::uint8_t> payload(bytes, static_cast<std::uint8_t>(seq));
      MediaRecord rec = std::make_shared<std::vector<std::uint8_t>>(proto::build_media_frame(h, payload));
      bool handed = false;
      while (!stop_) {
        auto r = p_.video(rec);
        if (r == rt::SendResult::Ok) {
          handed = true;
          break;
        }
        // A full channel is tried again after 5 ms with the same record; a closed one will take
        // nothing more, so the thread ends.
        if (r == rt::SendResult::Closed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!handed) {
        // The frame was already recorded as sent, but no controller will ever acknowledge it.
        // Without this it would go on counting against the flow-control window.
        flow_record_ack(*p_.flow, seq);
        break;
      }
      host_->frames_sent++;
      std::this_thread::sleep_for(host_->frame_interval);
    }
  }
  // The flag is set before the wake-up, so an encoder waiting for flow control sees it when it
  // wakes; without the wake-up the join could wait on an acknowledgement that never comes. Does no
  // harm when no thread runs.
  void halt_encoder() {
    stop_ = true;
    p_.flow->wake_all();
    if (encoder_.joinable()) encoder_.join();
  }
  void play() {
    std::uint32_t seq = 0;
    while (!sound_stop_) {
      proto::MediaHeader h;
      h.kind = proto::MediaKind::Audio;
      h.flags = seq == 0 ? proto::media_flags::kRunStart : 0;
      h.seq = seq++;
      h.capture_us = proto::media_time_us(std::chrono::steady_clock::now());
      std::vector<std::uint8_t> payload(120, 0x5a);
      MediaRecord rec = std::make_shared<std::vector<std::uint8_t>>(proto::build_media_frame(h, payload));
      (void)p_.audio(rec);  // a full queue drops it, like the real sound thread
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // No wake-up is needed here: the sound loop waits only in its 20 ms sleep, so the join is short.
  void halt_sound() {
    sound_stop_ = true;
    if (sound_.joinable()) sound_.join();
  }

  std::shared_ptr<FakeHost> host_;
  DesktopSessionParams p_;
  // Built from host_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>(host_);
  std::atomic<bool> stop_{false}, sound_stop_{false};
  std::thread encoder_, sound_;
  proto::QualitySettings settings_;
  rt::Watch<std::optional<std::string>> sound_status_;
  std::uint64_t sound_reported_ = 0;
  rt::Watch<proto::HostMsg::Mic> mic_state_;
  bool mic_running_ = false;
  bool input_ended_ = false;
};

class FakeDesktop : public DesktopServices {
 public:
  std::unique_ptr<DesktopPort> open_session(DesktopSessionParams p) override {
    auto port = std::make_unique<FakePort>(host, std::move(p));
    std::lock_guard lock(m_);
    ports_.push_back(port.get());
    return port;
  }
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();

 private:
  std::mutex m_;
  std::vector<FakePort*> ports_;
};

// Takes what the host queued for the controller, control row first; a frame that doesn't decode
// counts in `undecodable`.
inline std::vector<proto::HostMsg> drain_host_msgs(SendQueue& q, int* undecodable = nullptr) {
  std::vector<proto::HostMsg> out;
  for (std::uint8_t row : {SendQueue::kControlRow, SendQueue::kBulkRow}) {
    // Takes what is there without waiting and removes it, so a second drain returns only newer
    // messages. Order holds within a row, not between the two.
    while (auto f = q.row(row).try_next()) {
      // The decoder gets the frame without its first four bytes, so a queued frame must be at
      // least that long.
      auto m = proto::decode_host_msg(proto::ByteView(**f).subspan(4));
      if (m) {
        out.push_back(std::move(*m));
      } else if (undecodable) {
        // Added to the caller's count, which is never reset here, so it must be initialised and
        // can run over several drains.
        ++*undecodable;
      }
    }
  }
  return out;
}

}  // namespace tessary::link::host::testing
