#pragma once
// The host's cursor shape cache. Each distinct pointer picture is sent to the controller once,
// tagged with a slot and a generation; afterwards Cursor messages only refer to it. The cache
// mirrors what the controller keeps (32 slots, least recently used replaced) and lives as long
// as the session, so a new pipeline after a display switch still refers to earlier pictures.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "proto/host_msg.h"

namespace tessary::link::host {

// SipHash with c compression and d finalisation rounds over `data`, keys k0 and k1.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);
inline std::uint64_t siphash13(std::span<const std::uint8_t> data) { return siphash(1, 3, 0, 0, data); }

// SipHash-1-3 (zero keys) over width, height, hot_x, hot_y (2 bytes each), the pixel byte
// count (8 bytes) and the pixels, all little-endian. Equal hashes mean the same picture.
std::uint64_t cursor_shape_hash(const proto::CursorShape& shape);

inline constexpr std::size_t kCursorSlots = 32;

struct CursorSlot {
  bool occupied = false;
  std::uint64_t hash = 0;
  std::uint64_t last_use = 0;
  std::uint64_t generation = 0;
};

struct CursorCache {
  std::mutex mutex;
  std::optional<proto::CursorRef> current;
  std::array<CursorSlot, kCursorSlots> slots{};
  std::uint64_t counter = 0;
};

// What the capture reports about the pointer (a copy taken under its lock).
struct CursorSnapshot {
  std::uint32_t state = 0;  // the Cursor message's visibility
  std::uint64_t shape_generation = 0;
  std::shared_ptr<const proto::CursorShape> shape;
};

// The send queue's answer to one push.
enum class PushResult { Queued, Full, Closed, OverBudget };
using PushHostMsg = std::function<PushResult(const proto::HostMsg&)>;

// The pipeline's own cursor state.
struct CursorProgress {
  std::uint64_t seen_shape = 0;
  bool retry = false;
};

enum class CursorStep { Sent, Stop };

// Announces a new picture (once per distinct picture) and the current state. A full queue
// leaves `retry` set so that the next round repeats the step; any other refusal is Stop.
CursorStep cursor_step(CursorCache& cache, const CursorSnapshot& snapshot, CursorProgress& progress,
                       const PushHostMsg& push);

}  // namespace tessary::link::host
