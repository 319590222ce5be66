/*
 * Hashes a pointer picture, looks it up in the session's slots and queues the picture only on a
 * miss, then queues a Cursor message naming the current one. CursorCache is shared and stays
 * locked for the whole step, pushes included, so the push callback must not take that mutex.
 * CursorProgress belongs to the caller and advances only when no push was refused.
 */
#include "link/host/cursor.h"

#include <bit>
#include <vector>

namespace tessary::link::host {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  };
  std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) compress(load_le64(data.data() + i));
  // The last block holds the leftover bytes, with the length's low byte on top: 13 bytes give one
  // whole block, then five bytes and 13 in the highest byte.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t cursor_shape_hash(const proto::CursorShape& shape) {
  // Pictures change rarely and are at most 256 KiB: one copy keeps a single hash routine.
  std::vector<std::uint8_t> msg;
  msg.reserve(16 + shape.rgba.size());
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) msg.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(shape.width, 2);
  put(shape.height, 2);
  put(shape.hot_x, 2);
  put(shape.hot_y, 2);
  put(shape.rgba.size(), 8);
  msg.insert(msg.end(), shape.rgba.begin(), shape.rgba.end());
  return siphash13(msg);
}

CursorStep cursor_step(CursorCache& cache, const CursorSnapshot& snapshot, CursorProgress& progress,
                       const PushHostMsg& push) {
  std::lock_guard lock(cache.mutex);
  std::optional<PushResult> image_refusal;
  // Without a shape, or with one already seen, only the state is sent.
  if (snapshot.shape && snapshot.shape_generation > progress.seen_shape) {
    std::uint64_t h = cursor_shape_hash(*snapshot.shape);
    // Serves as both use time and generation, so a reused slot gets a new generation.
    cache.counter += 1;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < kCursorSlots; ++i) {
      if (cache.slots[i].occupied && cache.slots[i].hash == h) {
        found = i;
        break;
      }
    }
    if (found) {
      CursorSlot& slot = cache.slots[*found];
      slot.last_use = cache.counter;
      cache.current = proto::CursorRef{static_cast<std::uint8_t>(*found), slot.generation};
    } else {
      std::size_t pick = kCursorSlots;
      for (std::size_t i = 0; i < kCursorSlots; ++i) {
        if (!cache.slots[i].occupied) {
          pick = i;
          break;
        }
      }
      // No free slot: replace the one used longest ago.
      if (pick == kCursorSlots) {
        pick = 0;
        for (std::size_t i = 1; i < kCursorSlots; ++i) {
          if (cache.slots[i].last_use < cache.slots[pick].last_use) pick = i;
        }
      }
      CursorSlot& slot = cache.slots[pick];
      slot = CursorSlot{true, h, cache.counter, cache.counter};
      proto::CursorRef ref{static_cast<std::uint8_t>(pick), cache.counter};
      PushResult r = push(proto::HostMsg::CursorImage{ref, *snapshot.shape});
      if (r == PushResult::Queued) {
        cache.current = ref;
      } else {
        // The controller won't get this picture, so the slot must not match on the retry.
        slot.occupied = false;
        image_refusal = r;
      }
    }
  }
  PushResult cursor = push(proto::HostMsg::Cursor{proto::CursorVisibility(snapshot.state), cache.current});
  // The Cursor message goes out even when the picture was refused, still naming the previous one;
  // its own refusal takes precedence.
  std::optional<PushResult> refusal = cursor != PushResult::Queued ? std::optional(cursor) : image_refusal;
  if (!refusal) {
    progress.retry = false;
    progress.seen_shape = snapshot.shape_generation;
    return CursorStep::Sent;
  }
  // seen_shape stays behind, so the next call repeats the step. If only the Cursor message was
  // refused, the hash is found then and the picture isn't sent twice.
  if (*refusal == PushResult::Full) {
    progress.retry = true;
    return CursorStep::Sent;
  }
  return CursorStep::Stop;
}

}  // namespace tessary::link::host
