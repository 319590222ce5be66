#include "relay/sign_in_failures.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tessary::relay {

namespace {

constexpr unsigned kCounterMax = 15;  // four bits, saturating: a lock needs no more than five

unsigned counter(const std::vector<std::uint8_t>& w, std::uint32_t at) {
  return (w[at >> 1] >> ((at & 1) * 4)) & 15u;
}

void set_counter(std::vector<std::uint8_t>& w, std::uint32_t at, unsigned value) {
  const unsigned shift = (at & 1) * 4;
  auto& b = w[at >> 1];
  b = static_cast<std::uint8_t>((b & ~(15u << shift)) | (value << shift));
}

}  // namespace

SignInFailures::SignInFailures(const Key& key, unsigned counters_log2)
    : key_(key), shift_(32 - std::clamp(counters_log2, 1u, 32u)) {
  // The library asks to be started before use; the hash needs nothing else of it.
  [[maybe_unused]] static const int started = sodium_init();
  const std::size_t bytes = (std::size_t{1} << (32 - shift_)) / 2;
  // Sized with zeros written, not only reserved: the pages count in the memory the relay holds
  // from the start.
  for (auto& w : windows_) w.resize(bytes);
}

SignInFailures::Positions SignInFailures::positions(std::string_view user) const {
  static_assert(crypto_shorthash_siphashx24_BYTES == kPositions * sizeof(std::uint32_t) &&
                crypto_shorthash_siphashx24_KEYBYTES == sizeof(Key));
  std::array<unsigned char, crypto_shorthash_siphashx24_BYTES> out{};
  crypto_shorthash_siphashx24(out.data(), reinterpret_cast<const unsigned char*>(user.data()), user.size(),
                              key_.data());
  Positions at{};
  for (std::size_t i = 0; i < kPositions; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, out.data() + i * sizeof word, sizeof word);
    // The word's high bits, as many as the array's size takes.
    at[i] = word >> shift_;
  }
  return at;
}

void SignInFailures::advance(std::uint64_t now_ms) {
  clock_.advance(now_ms, [this](std::size_t i) {
    if (touched_[i]) std::memset(windows_[i].data(), 0, windows_[i].size());
    touched_[i] = false;
  });
}

unsigned SignInFailures::least(const std::vector<std::uint8_t>& w, const Positions& at) {
  unsigned m = kCounterMax;
  for (auto p : at) m = std::min(m, counter(w, p));
  return m;
}

bool SignInFailures::refused(std::string_view user, std::uint64_t now_ms) {
  advance(now_ms);
  const Positions at = positions(user);
  // Each window's least counter bounds the name's failures in that window from above, so their
  // sum does too (and is never more than the least sum of a position's two counters).
  return least(windows_[clock_.current()], at) + least(windows_[clock_.previous()], at) >= kPerMinute;
}

void SignInFailures::failed(std::string_view user, std::uint64_t now_ms) {
  advance(now_ms);
  const Positions at = positions(user);
  auto& w = windows_[clock_.current()];
  touched_[clock_.current()] = true;
  // Every counter of the name holds at least its failures in the window; raising those below
  // the least plus one keeps that true and raises no counter further than it must.
  const unsigned to = std::min(least(w, at) + 1, kCounterMax);
  for (auto p : at)
    if (counter(w, p) < to) set_counter(w, p, to);
}

}  // namespace tessary::relay
