#pragma once
// The connection to the relay: one QUIC connection, raced over every address of the relay,
// the relay's certificate judged by its fingerprint alone (pinned, or trusted on first use),
// and the relay-level hello on the control stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "link/trust/trust.h"
#include "proto/cbor.h"
#include "proto/problem.h"
#include "proto/relay.h"
#include "proto/role.h"

namespace tessary::link {

namespace quic {
class Endpoint;
class UdpSocket;
}  // namespace quic
using PunchSocket = quic::UdpSocket;

inline constexpr std::uint16_t kRelayVersion = proto::kRelayProtocolVersion;
inline constexpr std::uint64_t kClientFeatures = 1;
inline constexpr const char* kRelayAlpn = "tessary/1";
// TLS server name when the relay is given as an address.
inline constexpr const char* kAddressServerName = "tessary";

using proto::Role;

// Built once per process from the configuration.
struct RelaySettings {
  std::string server;  // host name or address, ':' and port
  std::string name;    // this computer's name, announced in the hello
  std::string os;      // this computer's system description
  CertTrust trust;
};

// Time limits of connect_server. Tests shorten them; the program uses these.
struct RelayTimers {
  std::chrono::milliseconds overall{8000};  // all attempts together
  std::chrono::milliseconds stagger{250};   // next address when the last one hasn't answered
  std::chrono::milliseconds hello{8000};    // the relay's answer to our hello
};

// What one connection attempt saw of the relay's certificate. Shared with its verifier, which
// runs on the runtime's threads during the handshake.
class SeenCertificate {
 public:
  void saw(const Fingerprint& fp);
  void set_mismatch() { mismatch_.store(true); }
  bool mismatch() const { return mismatch_.load(); }
  std::optional<Fingerprint> fingerprint() const;

 private:
  std::atomic<bool> mismatch_{false};
  mutable std::mutex mu_;
  std::optional<Fingerprint> fp_;
};

// The relay's certificate check: records the fingerprint, accepts it when there is no pin or it
// equals the pin, otherwise marks the mismatch and refuses.
quic::CertificateCheck pinned_verifier(std::shared_ptr<SeenCertificate> seen, std::optional<Fingerprint> pin);

// The QUIC settings of a relay connection, and of a direct path (quic_transport_config).
quic::TransportSettings relay_transport_config();
quic::TransportSettings quic_transport_config();

struct RelayConnection {
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<PunchSocket> socket;
  std::unique_ptr<quic::SendStream> send;  // the control stream
  std::unique_ptr<quic::RecvStream> recv;
  std::uint64_t features = 0;  // the relay's bits AND ours
  // Whether the relay wants a technician login: its hello's boolean under key 3, or (as our
  // development relay says it) feature bit 0.
  bool login_required = false;
  std::uint16_t version = kRelayVersion;
};

// A failed connect_server: the error, or, for a version the relay can't offer, the Problem.
struct ConnectFailure {
  Error error;
  std::optional<proto::Problem> problem;
};

// What the user sees of a failed connection: certMismatch when any attempt met a certificate
// other than the pin; the carried Problem; else serverUnreachable with the error's text.
proto::Problem connect_problem(const ConnectFailure& f, bool mismatch);

// `first_message` is a whole encoded ClientMsg frame sent right behind the hello (the host's
// registration), or empty. `mismatch` is set when an attempt met a certificate whose
// fingerprint differs from the pin.
boost::asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_server(
    Role role, RelaySettings settings, std::shared_ptr<std::atomic<bool>> mismatch,
    proto::Bytes first_message = {}, RelayTimers timers = {});

// connect_server after resolution: races attempts over `candidates` in their order.
boost::asio::awaitable<std::expected<RelayConnection, ConnectFailure>> connect_server_to(
    Role role, RelaySettings settings, std::vector<quic::Address> candidates,
    std::shared_ptr<std::atomic<bool>> mismatch, proto::Bytes first_message = {}, RelayTimers timers = {});

// Pieces of connect_server, exposed for tests.
// The TLS server name for `server`: "tessary" for an address, else the host name.
std::string relay_server_name(std::string_view server);
// Duplicates removed (the first stays), then the two families interleaved starting with the
// family of the first address.
std::vector<quic::Address> order_relay_candidates(const std::vector<quic::Address>& resolved);

}  // namespace tessary::link
