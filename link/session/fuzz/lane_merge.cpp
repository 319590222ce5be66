// The lane merger reads the peer's streams on the relay and the direct path. Any bytes, as one
// or two lane streams, into a merger of each kind: whatever it delivers comes in counter order
// (consecutive on Control and Bulk), video deliveries are video media records, and what it holds
// stays within its bounds.
//
// Input: byte 0 = kind (bits 0-1; 3 reads as Control), a second, direct stream (bit 2), raw
// streams (bit 3), reads of 2^(bits 4-7) bytes or more. Raw: byte 1 splits the rest into the relay's
// and the direct stream's bytes. Otherwise the rest is 4-byte records of frames sealed with the
// lane's key: flags (bit 0 direct, bit 1 keyframe, bit 2 corrupted, bit 3 not a media record,
// bits 4-7 a size class; class 15 with length byte 255 is a frame near 2 MiB), the counter
// (u16 LE) and a length byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/rt/handles.h"
#include "base/rt/tasks.h"
#include "link/session/arrived_stream.h"
#include "link/session/merge.h"
#include "proto/media/media.h"

namespace {

using namespace tessary;
using namespace tessary::link;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

Secret32 lane_key() {
  Secret32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// A frame's body is made from its counter and flags: what was sealed is known by this much.
struct BodyKind {
  std::size_t size;
  bool video_record;  // starts as a video media record
  bool keyframe;
  auto operator<=>(const BodyKind&) const = default;
};

bool is_body(const Bytes& body, std::uint64_t counter, const BodyKind& k) {
  if (body.size() != k.size) return false;
  const auto fill = static_cast<std::uint8_t>(counter);
  std::uint8_t head[4] = {fill, fill, fill, fill};
  if (k.video_record) {
    head[0] = 1;
    head[1] = k.keyframe ? 1 : 0;
    head[3] = 24;
  }
  if (std::memcmp(body.data(), head, std::min<std::size_t>(4, body.size())) != 0) return false;
  if (body.size() <= 4) return true;
  // The rest repeats one byte: it equals itself one byte on.
  return body[4] == fill && std::memcmp(body.data() + 4, body.data() + 5, body.size() - 5) == 0;
}

struct Streams {
  Bytes relay, direct;
  std::map<std::uint64_t, std::set<BodyKind>> bodies;  // what was sealed under each counter
};

// Builds into `s`, whose buffers are kept from input to input: up to 12 MiB of frames in fresh
// memory each time spent most of an input's time in page faults.
void build(Streams& s, const std::uint8_t* data, std::size_t size, bool video, std::uint64_t budget, bool raw) {
  s.relay.clear();
  s.direct.clear();
  s.bodies.clear();
  if (raw) {
    const std::size_t split = size == 0 ? 0 : (static_cast<std::size_t>(data[0]) * (size - 1)) / 255;
    if (size > 0) {
      s.relay.assign(data + 1, data + 1 + split);
      s.direct.assign(data + 1 + split, data + size);
    }
    return;
  }
  struct Frame {
    std::uint8_t flags;
    std::uint64_t counter;
    BodyKind body;
  };
  std::vector<Frame> frames;
  std::size_t total = 0, on_relay = 0, on_direct = 0;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const std::uint8_t flags = data[i];
    const std::uint64_t counter = data[i + 1] | (static_cast<std::uint64_t>(data[i + 2]) << 8);
    // Size class: 15 with a length byte of 255 a frame near 2 MiB (enough of them reach the hold
    // bounds), 8-14 a few KiB. Big frames are that rare on purpose: with one in sixteen records
    // big, almost every input was megabytes, and ran a few times a second.
    const unsigned cls = flags >> 4;
    // Past 12 MiB in all, frames stay small: enough to pass the 8 MiB hold, and quick to run.
    // Past 1 MiB only big frames are: a few KiB a record soon made megabytes as well.
    const bool big = cls == 15 && data[i + 3] == 0xFF && total < (std::size_t{12} << 20);
    const bool some = !big && cls >= 8 && total < (std::size_t{1} << 20);
    std::size_t len = data[i + 3] + (big ? (std::size_t{2} << 20) - 512 : some ? (std::min(cls, 14u) - 7) * 4096 : 0);
    if (video) len = std::max<std::size_t>(len, 24);
    len = std::min<std::size_t>(len, budget - 24);
    total += len;
    frames.push_back({flags, counter, {len, video && !(flags & 8), (flags & 2) != 0}});
    ((flags & 1) ? on_direct : on_relay) += 4 + len + kSealOverhead;
  }
  // Each frame is written and sealed where it stays in its stream: copying megabytes of frames
  // took most of an input's time.
  s.relay.reserve(on_relay);
  s.direct.reserve(on_direct);
  const Secret32 key = lane_key();
  for (const Frame& f : frames) {
    Bytes& to = (f.flags & 1) ? s.direct : s.relay;
    const std::size_t start = to.size();
    to.insert(to.end(), 4, 0);
    to.insert(to.end(), f.body.size, static_cast<std::uint8_t>(f.counter));
    if (f.body.video_record) {
      to[start + 4] = 1;  // a video record
      to[start + 5] = f.body.keyframe ? 1 : 0;
      to[start + 7] = 24;
    }
    FrameSealer sealer(key, f.counter);
    if (!seal_session_frame(sealer, to, start + 4)) {
      to.resize(start);
      continue;
    }
    // The prefix, as seal_frame writes it: the sealed unit's length.
    const auto sealed = static_cast<std::uint32_t>(to.size() - start - 4);
    std::memcpy(to.data() + start, &sealed, 4);
    if (f.flags & 4) to[start + 4 + (f.counter % sealed)] ^= 0x5a;
    else s.bodies[f.counter].insert(f.body);
  }
}

asio::awaitable<void> drive(LaneMerger& m, const Streams& s, bool raw) {
  const bool video = m.video();
  const std::uint64_t budget = frame_budget(m.kind());
  std::optional<std::uint64_t> last;
  for (int round = 0; round < 100000; ++round) {
    auto r = co_await merge_lanes(m);
    // Bounds hold after every step, delivered or not.
    if (video) {
      if (m.held_frames() > kMaxHeldVideoFrames + 1) std::abort();
      if (m.held_bytes() > kMaxHeldVideoBytes + budget) std::abort();
    } else if (m.held_bytes() > kMaxHeldBytes + budget) {
      std::abort();
    }
    if (!r || !*r) co_return;
    const std::uint64_t c = m.next_counter() - 1;
    if (last ? c <= *last : (!video && c != 0)) std::abort();
    if (!video && last && c != *last + 1) std::abort();
    if (!video && (*r)->gap) std::abort();
    last = c;
    const Bytes& body = (*r)->body;
    if (video && !proto::valid_media_record(body, proto::MediaKind::Video)) std::abort();
    if (!raw) {
      auto it = s.bodies.find(c);
      if (it == s.bodies.end() ||
          std::none_of(it->second.begin(), it->second.end(), [&](const BodyKind& k) { return is_body(body, c, k); }))
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const auto kind = static_cast<proto::LaneKind>((mode & 3) == 3 ? 0 : (mode & 3));
  const bool video = kind == proto::LaneKind::Video;
  const bool two = (mode & 4) != 0;
  const bool raw = (mode & 8) != 0;
  static Streams s;
  build(s, data + 1, size - 1, video, frame_budget(kind), raw);
  // The streams read the buffers in place; they live as long as the process.
  auto view = [](const Bytes& b) { return std::shared_ptr<const Bytes>(std::shared_ptr<const Bytes>(), &b); };
  // Short reads, but never so many that one input takes long.
  const std::size_t longest = std::max(s.relay.size(), s.direct.size());
  const std::size_t chunk = std::max(std::size_t{1} << (mode >> 4), longest / 2048);
  asio::io_context io;
  {
    auto tasks = std::make_shared<rt::TaskSet>(io.get_executor());
    auto [tx, rx] = rt::channel<LaneArrival>(rt::kUnbounded);
    (void)tx.try_send(LaneArrival{std::make_unique<ArrivedStream>(view(s.relay), chunk),
                                  false});
    if (two)
      (void)tx.try_send(
          LaneArrival{std::make_unique<ArrivedStream>(view(s.direct), chunk), true});
    tx.reset();
    MergeOptions o;
    o.video_wait = std::chrono::milliseconds(1);
    LaneMerger m(kind, video, FrameOpener(lane_key(), video ? ReplayMode::Windowed : ReplayMode::Strict),
                 std::move(rx), tasks, o);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await drive(m, s, raw);
      tasks->abort_all();
      co_await tasks->wait();
    }, asio::detached);
    io.run();
    io.restart();
  }
  // Freed within the input that made them: an input that leaves more allocations than it frees
  // is run again under the leak checker.
  s.bodies.clear();
  return 0;
}
