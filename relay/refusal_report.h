#pragma once
// What the operator is told of an account whose sign-ins are being refused (RateLimited): once a
// minute at most, the refusals since the last line and from how many addresses. The first
// refusal after a quiet minute is told at once; those that follow within the minute are told with
// the next refusal after it. Kept for accounts only: made-up names are the flood warning's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::relay {

class RefusalReport {
 public:
  // Distinct addresses counted between two lines: past this a line says "at least" this many,
  // and an account's report holds no more.
  static constexpr std::size_t kAddressesCounted = 64;

  struct Told {
    std::size_t refused = 0;
    std::size_t addresses = 0;
    bool more_addresses = false;  // past kAddressesCounted
  };
  // One refusal from `address`; what to tell when it is time to.
  std::optional<Told> refused(std::string_view address, std::uint64_t now_ms);

 private:
  std::size_t refused_ = 0;
  std::vector<std::string> addresses_;  // distinct, since the last line
  bool more_addresses_ = false;
  std::optional<std::uint64_t> told_ms_;
};

}  // namespace tessary::relay
