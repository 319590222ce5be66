#include "relay/sign_in_failures.h"

#include <sodium.h>

#include <algorithm>

namespace tessary::relay {

namespace {

// A time after `now_ms` (the clock went back) counts as outside the minute too.
bool outside_minute(std::uint64_t at, std::uint64_t now_ms) {
  return now_ms < at || now_ms - at >= SignInFailures::kMinuteMs;
}

}  // namespace

SignInFailures::SignInFailures(std::size_t capacity, const Key& key) : capacity_(capacity), key_(key) {
  // The library asks to be started before use; the hash needs nothing else of it.
  [[maybe_unused]] static const int started = sodium_init();
}

std::uint64_t SignInFailures::hash(std::string_view user) const {
  static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t) && crypto_shorthash_KEYBYTES == sizeof(Key));
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(user.data()), user.size(), key_.data());
  std::uint64_t h = 0;
  for (auto b : out) h = h << 8 | b;
  return h;
}

void SignInFailures::erase(Entries::iterator it) {
  index_.erase(it->name);
  by_last_failure_.erase(it);
}

void SignInFailures::expire(std::uint64_t now_ms) {
  while (!by_last_failure_.empty()) {
    const Entry& e = by_last_failure_.front();
    if (e.count > 0 && !outside_minute(e.at[e.count - 1], now_ms)) break;
    erase(by_last_failure_.begin());
  }
}

void SignInFailures::prune(Entry& e, std::uint64_t now_ms) {
  std::size_t old = 0;
  while (old < e.count && outside_minute(e.at[old], now_ms)) ++old;
  std::copy(e.at.begin() + static_cast<std::ptrdiff_t>(old), e.at.begin() + static_cast<std::ptrdiff_t>(e.count),
            e.at.begin());
  e.count -= old;
}

bool SignInFailures::refused(std::string_view user, std::uint64_t now_ms) {
  expire(now_ms);
  auto it = index_.find(hash(user));
  if (it == index_.end()) return false;
  Entry& e = *it->second;
  prune(e, now_ms);
  // None of its failures left within the minute (they lie ahead of a clock that went back, and
  // `expire` stopped at an older entry that didn't): an entry without failures isn't kept.
  if (e.count == 0) {
    erase(it->second);
    return false;
  }
  return e.count >= kPerMinute;
}

void SignInFailures::failed(std::string_view user, std::uint64_t now_ms) {
  if (capacity_ == 0) return;
  expire(now_ms);
  const std::uint64_t name = hash(user);
  auto found = index_.find(name);
  Entries::iterator it;
  if (found != index_.end()) {
    it = found->second;
    by_last_failure_.splice(by_last_failure_.end(), by_last_failure_, it);
  } else {
    if (index_.size() >= capacity_) erase(by_last_failure_.begin());
    it = by_last_failure_.insert(by_last_failure_.end(), Entry{name});
    index_.emplace(name, it);
  }
  Entry& e = *it;
  prune(e, now_ms);
  if (e.count == kPerMinute) {
    std::copy(e.at.begin() + 1, e.at.end(), e.at.begin());
    --e.count;
  }
  e.at[e.count++] = now_ms;
}

void SignInFailures::forget(std::string_view user) {
  if (auto it = index_.find(hash(user)); it != index_.end()) erase(it->second);
}

}  // namespace tessary::relay
