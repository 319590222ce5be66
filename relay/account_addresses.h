#pragma once
// The addresses an account signed in from (a right password from there), its newest eight, kept
// while the relay runs, each with the failed sign-ins from it counted exactly and apart from
// everybody else's: a stranger who locks the name elsewhere doesn't lock the technician out at
// the computers the technician uses, while guesses from those addresses are bounded on their own.
// Only a right password adds an address, so nobody without it can fill the list; accounts are
// the operator's short list, so the counts held are bounded by the accounts times eight.
//
// An address is an IPv4 address or an IPv6 /48 (`proto::address_group(ip, 0)`): a technician's
// computer changes its IPv6 address within its site's prefix.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "relay/minute_windows.h"

namespace tessary::relay {

class AccountAddresses {
 public:
  static constexpr std::size_t kKept = 8;

  // The failures counted from `address` if the account signed in from there; nullptr otherwise.
  // Every place is compared, filled or not, so the search takes about as long for an account
  // whose list is empty, or a name with no account (which has none), as for a full list.
  WindowedFailures* find(std::string_view address);
  // A right password from `address`: it becomes the newest, keeping what it counted; a new one
  // pushes out the oldest of a full list, and that one's failures go with it.
  void remember(std::string_view address);
  std::size_t size() const { return size_; }

 private:
  struct Known {
    std::string address;  // empty while the place is free; an address is never empty
    WindowedFailures failures;
  };
  std::array<Known, kKept> known_;  // the newest first
  std::size_t size_ = 0;
};

}  // namespace tessary::relay
