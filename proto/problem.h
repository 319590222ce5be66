#pragma once
// Problem: a failure that a user sees. ServerState: the relay connection as the user sees it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// Why a JSON reader failed.
enum class JsonErrorKind : std::uint8_t {
  Syntax, WrongType, InvalidLength, MissingField, DuplicateField, UnknownVariant, InvalidValue,
};
struct JsonError {
  JsonErrorKind kind;
  std::string message;  // names the kind of failure, never bytes of the input
  std::uint32_t line = 0;    // 1-based position of a syntax failure; 0 when there is none
  std::uint32_t column = 0;  // 1-based, in bytes
};
// The message with " at line {} column {}" when the error has a position.
std::string json_error_text(const JsonError& e);

// A parsed JSON value that keeps repeated object keys, so readers can refuse duplicates.
struct JsonMember;
struct JsonValue;
using JsonObject = std::vector<JsonMember>;
using JsonArray = std::vector<JsonValue>;
struct JsonValue {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  JsonArray array;
  JsonObject object;
};
struct JsonMember {
  std::string key;
  JsonValue value;
};
// Nesting limits: the general one, and the console's for the messages of its web interface.
inline constexpr std::size_t kJsonMaxDepth = 256;
inline constexpr std::size_t kConsoleJsonDepth = 128;
std::expected<JsonValue, JsonError> parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
// Helpers for readers of JsonValue trees: the type's name in error texts, and the errors.
std::string_view json_type_name(const JsonValue& v);
std::unexpected<JsonError> json_fail(JsonErrorKind kind, std::string message);
// "invalid type: {type}, expected {expected}"
std::unexpected<JsonError> json_wrong_type(const JsonValue& v, std::string_view expected);

// Compact JSON: {"kind":"incompatible","server":9,"client":8}.
std::string write_problem_json(const Problem& p);
nlohmann::ordered_json problem_value_kind(ProblemKind k);  // {"kind": name}
nlohmann::ordered_json problem_to_value(const Problem& p);
std::expected<Problem, JsonError> read_problem(const JsonValue& v);
std::expected<Problem, JsonError> read_problem_json(std::string_view text);

std::string write_server_state_json(const ServerState& s);
nlohmann::ordered_json server_state_to_value(const ServerState& s);
std::expected<ServerState, JsonError> read_server_state(const JsonValue& v);
std::expected<ServerState, JsonError> read_server_state_json(std::string_view text);

}  // namespace tessary::proto

template <>
struct fmt::formatter<tessary::proto::Problem> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tessary::proto::Problem& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
