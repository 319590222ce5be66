#pragma once
// Problem: a failure that a user sees. ServerState: the relay connection as the user sees it.
// Their JSON forms are in proto/problem_json.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessary::proto {

// The order is part of the contract: readers accept the position in place of the name.
enum class ProblemKind : std::uint8_t {
  ServerUnreachable, CertMismatch, Incompatible, ServerLost, LoginRequired, BadCredentials,
  AccountBlocked, NotConnected, InvalidCode, CodeNotFound, RateLimited, HostBusy, ServerTimeout,
  HostOffline, HostKeyChanged, PairingRequired, PairingFailed, PairingUnavailable,
  PeerIncompatible, HostEnded, HostUnresponsive, Kicked, CodeChanged, Declined, Unanswered,
  SessionEnded, NoSession, NoClipboardText, Failed,
};
inline constexpr int kProblemKinds = 29;

std::string_view problem_kind_name(ProblemKind k);  // the JSON name, e.g. "serverUnreachable"

class Problem {
 public:
  // Kinds without fields.
  static Problem of(ProblemKind k) { return Problem(k); }
  static Problem server_unreachable(std::string detail) { return with_detail(ProblemKind::ServerUnreachable, std::move(detail)); }
  static Problem server_lost(std::string detail) { return with_detail(ProblemKind::ServerLost, std::move(detail)); }
  static Problem failed(std::string detail) { return with_detail(ProblemKind::Failed, std::move(detail)); }
  static Problem incompatible(std::uint16_t server, std::uint16_t client) { return numbers(ProblemKind::Incompatible, server, client); }
  static Problem peer_incompatible(std::uint16_t peer, std::uint16_t ours) { return numbers(ProblemKind::PeerIncompatible, peer, ours); }

  ProblemKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }  // ServerUnreachable, ServerLost, Failed
  std::uint16_t server() const { return a_; }            // Incompatible
  std::uint16_t client() const { return b_; }
  std::uint16_t peer() const { return a_; }              // PeerIncompatible
  std::uint16_t ours() const { return b_; }

  // The English text that log lines show.
  std::string to_string() const;

 private:
  explicit Problem(ProblemKind k) : kind_(k) {}
  static Problem with_detail(ProblemKind k, std::string d) {
    Problem p(k);
    p.detail_ = std::move(d);
    return p;
  }
  static Problem numbers(ProblemKind k, std::uint16_t a, std::uint16_t b) {
    Problem p(k);
    p.a_ = a;
    p.b_ = b;
    return p;
  }

  ProblemKind kind_;
  std::string detail_;
  std::uint16_t a_ = 0, b_ = 0;
};

bool problem_eq(const Problem& a, const Problem& b);
inline bool operator==(const Problem& a, const Problem& b) { return problem_eq(a, b); }

struct ServerState {
  enum class State : std::uint8_t { Connecting, Connected, Disconnected };
  State state = State::Connecting;
  std::optional<Problem> reason;  // Disconnected only

  static ServerState connecting() { return {State::Connecting, std::nullopt}; }
  static ServerState connected() { return {State::Connected, std::nullopt}; }
  static ServerState disconnected(Problem p) { return {State::Disconnected, std::move(p)}; }
};
bool operator==(const ServerState& a, const ServerState& b);

}  // namespace tessary::proto

template <>
struct fmt::formatter<tessary::proto::Problem> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tessary::proto::Problem& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
