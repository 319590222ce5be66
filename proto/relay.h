#pragma once
// Messages between hosts or controllers and the relay server: the hello exchange, ClientMsg
// (to the relay) and ServerMsg (from the relay), with the relay's refusals mapped to the
// Problem kinds a user sees.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "proto/addr.h"
#include "proto/cbor.h"
#include "proto/open_enum.h"
#include "proto/problem.h"

namespace tessary::proto {

using Secret16 = std::array<std::uint8_t, 16>;

// ---------------------------------------------------------------------------------------
// Hello exchange

inline constexpr std::uint16_t kRelayProtocolVersion = 9;

struct ClientHello {
  std::uint16_t min = kRelayProtocolVersion;
  std::uint16_t max = kRelayProtocolVersion;
  std::uint8_t role = 0;  // 0 host, 1 controller
  std::string name;       // this computer's name
  std::string os;         // its operating-system description
  std::uint64_t features = 1;
  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};
// The whole frame: a map of six entries, keys 0 to 5 in order.
Bytes encode_client_hello(const ClientHello& h);
DecodeResult<ClientHello> decode_client_hello(ByteView body);

struct ServerHello {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  std::optional<std::uint16_t> chosen;
  // Key 3 is the relay's feature bits (absent: 0). A relay that sends a boolean there tells
  // whether it requires a technician login; both forms are read.
  std::uint64_t features = 0;
  bool login_required = false;
  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};
DecodeResult<ServerHello> decode_server_hello(ByteView body);
// Frame of a hello answer, as a relay writes it (tests and the development relay).
Bytes encode_server_hello(const ServerHello& h);

// ---------------------------------------------------------------------------------------
// ClientMsg

struct SavedCode {
  std::uint32_t code = 0;
  Secret16 secret{};
  friend bool operator==(const SavedCode&, const SavedCode&) = default;
};
DecodeStatus decode_into(Reader& r, SavedCode& out);

struct ClientMsg {
  struct Register {
    std::optional<SavedCode> saved;
    bool persistent = false;
    bool rotate = false;
    friend bool operator==(const Register&, const Register&) = default;
  };
  struct Connect {
    std::uint32_t req_id = 0;
    std::uint32_t code = 0;
    std::optional<Secret16> resume;
    Bytes init;  // the HandshakeInit record, carried opaquely
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct ReleaseCode {
    friend bool operator==(const ReleaseCode&, const ReleaseCode&) = default;
  };
  struct Rekey {
    Secret16 secret{};
    friend bool operator==(const Rekey&, const Rekey&) = default;
  };
  struct Login {
    std::string user;
    std::string password;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct AccountToken {
    std::string token;
    friend bool operator==(const AccountToken&, const AccountToken&) = default;
  };
  struct Reserved {
    friend bool operator==(const Reserved&, const Reserved&) = default;
  };
  struct RecordingNotice {
    std::uint64_t session_id = 0;
    friend bool operator==(const RecordingNotice&, const RecordingNotice&) = default;
  };
  // Wire index = alternative index + 1.
  using Variant = std::variant<Register, Connect, ReleaseCode, Rekey, Login, AccountToken, Reserved, RecordingNotice>;
  Variant v;

  ClientMsg();
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, ClientMsg> && std::is_constructible_v<Variant, T &&>)
  ClientMsg(T&& x) : v(std::forward<T>(x)) {}

  std::uint32_t wire_index() const { return static_cast<std::uint32_t>(v.index()) + 1; }
  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

inline ClientMsg::ClientMsg() : v(Register{}) {}

// One complete frame; the same message always gives the same bytes.
Bytes encode_client_msg(const ClientMsg& m);
// The relay's side (tests and the development relay); same rules as decode_server_msg.
DecodeResult<ClientMsg> decode_client_msg(ByteView body);
// Secrets, the password, tokens and the handshake bytes show as their length.
std::string debug_string(const ClientMsg& m);

// ---------------------------------------------------------------------------------------
// ServerMsg

struct ConnectRefusal {
  enum : std::uint32_t { NotFound, RateLimited, Busy, Offline, Revoked, LoginRequired };
  PROTO_OPEN_ENUM(ConnectRefusal, 6)
};
struct LoginRefusal {
  enum : std::uint32_t { BadCredentials, Blocked, InvalidToken, RateLimited };
  PROTO_OPEN_ENUM(LoginRefusal, 4)
};
std::string debug_string(ConnectRefusal r);
std::string debug_string(LoginRefusal r);

struct SessionGrant {
  std::uint64_t session_id = 0;
  std::string host_name;
  std::string host_os;
  Secret16 resume{};
  SocketAddr observed;
  friend bool operator==(const SessionGrant&, const SessionGrant&) = default;
};

struct Peer {
  std::string name;
  IpAddr ip;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct ServerMsg {
  struct Registered {
    std::uint32_t code = 0;
    Secret16 secret{};
    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct ConnectResult {
    std::uint32_t req_id = 0;
    std::optional<SessionGrant> grant;
    std::optional<ConnectRefusal> error;
    friend bool operator==(const ConnectResult&, const ConnectResult&) = default;
  };
  struct Incoming {
    std::uint64_t session_id = 0;
    Peer peer;
    SocketAddr observed;
    Bytes init;
    friend bool operator==(const Incoming&, const Incoming&) = default;
  };
  struct HostOnline {
    std::uint32_t code = 0;
    friend bool operator==(const HostOnline&, const HostOnline&) = default;
  };
  struct Rekeyed {
    Secret16 secret{};
    friend bool operator==(const Rekeyed&, const Rekeyed&) = default;
  };
  struct Account {
    std::optional<std::string> name;
    std::optional<std::string> token;
    std::optional<LoginRefusal> error;
    friend bool operator==(const Account&, const Account&) = default;
  };
  // Wire index = alternative index + 1.
  using Variant = std::variant<Registered, ConnectResult, Incoming, HostOnline, Rekeyed, Account>;
  Variant v;

  ServerMsg();
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, ServerMsg> && std::is_constructible_v<Variant, T &&>)
  ServerMsg(T&& x) : v(std::forward<T>(x)) {}

  std::uint32_t wire_index() const { return static_cast<std::uint32_t>(v.index()) + 1; }
  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

inline ServerMsg::ServerMsg() : v(Registered{}) {}

// Decodes one frame body. An unknown wire index (0, above 6, negative) is an unknown-variant
// error at the index's position: is_newer_variant() tells the reader to skip the frame. Every
// other unknown variant has already been turned into a plain error.
DecodeResult<ServerMsg> decode_server_msg(ByteView body);
DecodeResult<SessionGrant> decode_session_grant(Reader& r);
DecodeResult<Peer> decode_peer_info(Reader& r);
inline DecodeStatus decode_into(Reader& r, SessionGrant& out) {
  PROTO_TRY(v, decode_session_grant(r));
  out = std::move(v);
  return {};
}
inline DecodeStatus decode_into(Reader& r, Peer& out) {
  PROTO_TRY(v, decode_peer_info(r));
  out = std::move(v);
  return {};
}
// A relay's frame (tests and the development relay).
Bytes encode_server_msg(const ServerMsg& m);
// The secret and tokens show as their length.
std::string debug_string(const ServerMsg& m);
std::string debug_string(const SessionGrant& g);

// A ConnectResult without grant: the Problem that ends the request.
Problem connect_refusal_problem(const std::optional<ConnectRefusal>& error);
// The account's problem after an Account answer; none when it carries no refusal.
std::optional<Problem> login_refusal_problem(const std::optional<LoginRefusal>& error);

}  // namespace tessary::proto
