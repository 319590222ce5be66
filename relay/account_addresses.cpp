/*
 * Keeps the addresses in one fixed array ordered by latest sign-in. Lookup returns a pointer into
 * that array and remembering moves its places, so use the pointer before the next remember().
 */
#include "relay/account_addresses.h"

#include <algorithm>

namespace tessary::relay {

WindowedFailures* AccountAddresses::find(std::string_view address) {
  WindowedFailures* found = nullptr;
  for (auto& k : known_)
    if (k.address == address && !found) found = &k.failures;
  return found;
}

void AccountAddresses::remember(std::string_view address) {
  auto at = std::find_if(known_.begin(), known_.begin() + static_cast<std::ptrdiff_t>(size_),
                         [&](const Known& k) { return k.address == address; });
  if (at == known_.begin() + static_cast<std::ptrdiff_t>(size_)) {
    // A new address takes the last place: a free one, or the oldest's.
    if (size_ < kKept) ++size_;
    at = known_.begin() + static_cast<std::ptrdiff_t>(size_ - 1);
    *at = Known{std::string(address), {}};
  }
  // With A, B, C held, remembering C gives C, A, B.
  std::rotate(known_.begin(), at, at + 1);
}

}  // namespace tessary::relay
