#pragma once
// Input injection: each controller event becomes input records (records.h), which one
// process-wide thread, `tessary-input`, hands to the display server. Each session has its own
// input thread, `tessary-inject`, that keeps the keys and buttons it holds so that they can all
// be released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/host/input/keys.h"
#include "app/host/input/records.h"
#include "base/rt/channel.h"
#include "proto/host_records.h"
#include "proto/input.h"

namespace tessary::app::input {

// The virtual screen: the bounding box of every display, in pixels.
struct VirtualScreen {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 1, height = 1;
  friend bool operator==(const VirtualScreen&, const VirtualScreen&) = default;
};

// Whether the session a list belongs to has ended; checked between its keys.
using Cancelled = std::shared_ptr<const std::atomic<bool>>;

// The display server's side of injection, used by `tessary-input` only.
class Injector {
 public:
  virtual ~Injector() = default;
  // Injects one list as it is; nothing of another list comes in between. Stops before the next
  // key once `cancelled` reads true, and returns once the server has made what was sent.
  virtual void inject(std::span<const Record> records, const std::atomic<bool>* cancelled) = 0;
  // Called when no list came for a while.
  virtual void idle() {}
  // Gives back what injection changed on the display (the process ends).
  virtual void shutdown() {}
  virtual VirtualScreen virtual_screen() = 0;
};
using InjectorFactory = std::function<std::unique_ptr<Injector>()>;
void set_injector_factory(InjectorFactory f);
std::unique_ptr<Injector> make_xtest_injector();

// Moves a list into the process-wide SendInput channel, starting `tessary-input` on first use,
// and returns once it has been injected, or dropped because `cancelled` was set first. A
// session thus has at most one list waiting there, and another session's list waits for one
// list at most.
void send_records(std::vector<Record> records, Cancelled cancelled = nullptr);
// Returns once `tessary-input` is done with every list of `cancelled` (set before the call):
// nothing of them is injected after this.
void drop_records(const Cancelled& cancelled);
// The virtual screen as `tessary-input`'s injector sees it.
VirtualScreen current_virtual_screen();

// The injector state of one session.
struct InjectorState {
  InjectorState() = default;
  InjectorState(const InjectorState&) = delete;  // `send` refers to this one
  InjectorState& operator=(const InjectorState&) = delete;
  std::vector<Record> pending;
  std::map<KeyId, std::uint16_t> held_keys;  // with the key's evdev code
  std::set<std::uint32_t> held_buttons;       // MouseButton values
  // Lists are dropped once this is set; the releases at the end of the session's input clear it.
  Cancelled cancelled;
  // Where records go; tests record them.
  std::function<void(std::vector<Record>)> send = [this](std::vector<Record> r) { send_records(std::move(r), cancelled); };
  std::function<VirtualScreen()> screen = current_virtual_screen;
};

// Input bytes of a batch: 32 per event plus the bytes of key codes and texts.
std::uint64_t input_bytes(const std::vector<proto::InputEvent>& events);
inline constexpr std::uint64_t kMaxBacklog = 4u << 20;
inline constexpr std::size_t kTextPiece = 512;

// Cuts UTF-8 text into pieces of at most `max` characters.
std::vector<std::string_view> text_pieces(std::string_view text, std::size_t max = kTextPiece);

struct InputBatch {
  std::vector<proto::InputEvent> events;
  proto::DisplayInfo display;
  std::uint64_t size = 0;
};
struct ReleaseMarker {};
using InputMessage = std::variant<InputBatch, ReleaseMarker>;

struct InputShared {
  std::atomic<std::uint64_t> backlog{0};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The input thread's body.
void input_loop(rt::Channel<InputMessage>& channel, InputShared& shared, InjectorState& state);

// The session's side: the forwarder that bounds the backlog and feeds the session's thread.
class SessionInput {
 public:
  // Starts `tessary-inject`. `state` is where its records go (tests); null for the real one.
  explicit SessionInput(std::uint64_t session_id, std::unique_ptr<InjectorState> state = nullptr);
  ~SessionInput();
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;

  // One batch of the controller's input, with the display the session shows (none: 1 × 1 at 0,0).
  void forward(std::vector<proto::InputEvent> events, const std::optional<proto::DisplayInfo>& display);
  // Lets go of everything held (before every pipeline start).
  void release_all();
  // Ends the input: the stop flag, then the channel.
  void end();

  const InputShared& shared() const { return *shared_; }
  bool dropping() const { return dropping_; }

 private:
  void send(InputMessage m);
  std::uint64_t session_id_;
  std::shared_ptr<rt::Channel<InputMessage>> channel_;
  std::shared_ptr<InputShared> shared_;
  bool have_sender_ = false;
  bool dropping_ = false;
};

}  // namespace tessary::app::input
