#include "relay/sign_in_failures.h"

#include <algorithm>

namespace tessary::relay {

namespace {

// A time after `now_ms` (the clock went back) counts as outside the minute too.
bool outside_minute(std::uint64_t at, std::uint64_t now_ms) {
  return now_ms < at || now_ms - at >= SignInFailures::kMinuteMs;
}

}  // namespace

void SignInFailures::erase(Entries::iterator it) {
  index_.erase(it->user);
  by_last_failure_.erase(it);
}

void SignInFailures::expire(std::uint64_t now_ms) {
  while (!by_last_failure_.empty()) {
    const Entry& e = by_last_failure_.front();
    if (!outside_minute(e.at[e.count - 1], now_ms)) break;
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
  auto it = index_.find(user);
  if (it == index_.end()) return false;
  prune(*it->second, now_ms);
  return it->second->count >= kPerMinute;
}

void SignInFailures::failed(std::string_view user, std::uint64_t now_ms) {
  if (capacity_ == 0) return;
  expire(now_ms);
  auto found = index_.find(user);
  Entries::iterator it;
  if (found != index_.end()) {
    it = found->second;
    by_last_failure_.splice(by_last_failure_.end(), by_last_failure_, it);
  } else {
    if (index_.size() >= capacity_) erase(by_last_failure_.begin());
    it = by_last_failure_.insert(by_last_failure_.end(), Entry{std::string(user)});
    index_.emplace(it->user, it);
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
  if (auto it = index_.find(user); it != index_.end()) erase(it->second);
}

}  // namespace tessary::relay
