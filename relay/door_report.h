#pragma once
// What the operator is told of the QUIC endpoint's door once every slot is held: once a minute at
// most, the newcomers refused for want of a slot, put off to come back, and let in in place of a
// handshake in progress since the last line, and what holds the slots. The first such event after a quiet
// minute is told at once; those that follow within the minute are told with the next look after
// it. Nothing is told while the door turns nobody away.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/quic/endpoint.h"

namespace tessary::relay {

class DoorReport {
 public:
  static constexpr std::uint64_t kEveryMs = 60000;

  struct Told {
    std::size_t refused = 0;   // refused for want of a slot, since the last line
    std::size_t put_off = 0;   // put off to come back, every handshake too young to give way, since then
    std::size_t let_in = 0;    // let in in place of a handshake in progress, since the last line
    std::size_t retries = 0;   // clients asked to prove their address, since the last line
    std::size_t handshakes = 0, unproven = 0, open = 0, closing = 0;  // now
  };

  // The endpoint's figures now; what to tell, when it is time to.
  std::optional<Told> look(const link::quic::Endpoint::Stats& s, std::uint64_t now_ms) {
    if (s.refused_full == refused_ && s.put_off == put_off_ && s.given_up == given_up_) return std::nullopt;
    if (told_ms_ && now_ms - *told_ms_ < kEveryMs) return std::nullopt;
    Told t{s.refused_full - refused_, s.put_off - put_off_,   s.given_up - given_up_,
           s.retries_sent - retries_, s.handshakes,            s.unproven,
           s.connections - s.handshakes, s.closing};
    refused_ = s.refused_full;
    put_off_ = s.put_off;
    given_up_ = s.given_up;
    retries_ = s.retries_sent;
    told_ms_ = now_ms;
    return t;
  }

 private:
  // The endpoint's counts at the last line (they only grow).
  std::size_t refused_ = 0, put_off_ = 0, given_up_ = 0, retries_ = 0;
  std::optional<std::uint64_t> told_ms_;
};

}  // namespace tessary::relay
