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
  if (release(it))
    locked_.erase(it);
  else
    below_.erase(it);
}

bool SignInFailures::release(Entries::iterator it) {
  if (it->count != kPerMinute) return false;
  lock_ends_.erase(lock_end(*it));
  return true;
}

void SignInFailures::settle(Entries::iterator it, bool was_locked) {
  if (it->count == 0) {
    index_.erase(it->name);
    (was_locked ? locked_ : below_).erase(it);
  } else if (it->count == kPerMinute) {
    if (!was_locked) locked_.splice(locked_.end(), below_, it);
    lock_ends_.insert(lock_end(*it));
  } else if (was_locked) {
    // Kept with the failures still within the minute, as the newest to forget: its place by
    // last failure would take a search.
    below_.splice(below_.end(), locked_, it);
  }
}

void SignInFailures::expire(std::uint64_t now_ms) {
  while (!below_.empty()) {
    const Entry& e = below_.front();
    if (!outside_minute(e.at[e.count - 1], now_ms)) break;
    erase(below_.begin());
  }
  // A lock ends as its first failure leaves the minute, so each turn unlocks or drops one.
  while (!lock_ends_.empty() && lock_ends_.begin()->first <= now_ms) {
    auto it = index_.at(lock_ends_.begin()->second);
    const bool was_locked = release(it);
    prune(*it, now_ms);
    settle(it, was_locked);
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
  auto found = index_.find(hash(user));
  // Not kept, and no room to keep it: refused as locked, or each name past the locks would get
  // guesses nobody counts.
  if (found == index_.end()) return lock_ends_.size() >= capacity_;
  auto it = found->second;
  const bool was_locked = release(it);
  prune(*it, now_ms);
  const bool locked = it->count >= kPerMinute;
  // None of its failures left within the minute (they lie ahead of a clock that went back, and
  // `expire` stopped at an older entry that didn't): an entry without failures isn't kept.
  settle(it, was_locked);
  return locked;
}

void SignInFailures::failed(std::string_view user, std::uint64_t now_ms) {
  expire(now_ms);
  const std::uint64_t name = hash(user);
  auto found = index_.find(name);
  Entries::iterator it;
  bool was_locked = false;
  if (found != index_.end()) {
    it = found->second;
    was_locked = release(it);
    if (!was_locked) below_.splice(below_.end(), below_, it);
  } else {
    if (index_.size() >= capacity_) {
      // Every name kept is locked: `refused` answers for this one as locked.
      if (below_.empty()) return;
      erase(below_.begin());
    }
    it = below_.insert(below_.end(), Entry{name});
    index_.emplace(name, it);
  }
  Entry& e = *it;
  prune(e, now_ms);
  if (e.count == kPerMinute) {
    std::copy(e.at.begin() + 1, e.at.end(), e.at.begin());
    --e.count;
  }
  e.at[e.count++] = now_ms;
  settle(it, was_locked);
}

void SignInFailures::forget(std::string_view user) {
  if (auto it = index_.find(hash(user)); it != index_.end()) erase(it->second);
}

}  // namespace tessary::relay
