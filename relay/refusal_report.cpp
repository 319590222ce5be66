#include "relay/refusal_report.h"

#include <algorithm>

#include "relay/minute_windows.h"

namespace tessary::relay {

std::optional<RefusalReport::Told> RefusalReport::refused(std::string_view address, std::uint64_t now_ms) {
  ++refused_;
  if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) {
    if (addresses_.size() < kAddressesCounted)
      addresses_.emplace_back(address);
    else
      more_addresses_ = true;
  }
  // A clock that went back keeps quiet until a minute after the last line.
  if (told_ms_ && now_ms < *told_ms_ + kFailureWindowMs) return std::nullopt;
  told_ms_ = now_ms;
  Told t{refused_, addresses_.size(), more_addresses_};
  refused_ = 0;
  addresses_.clear();
  more_addresses_ = false;
  return t;
}

}  // namespace tessary::relay
