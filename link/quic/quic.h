#pragma once
// The QUIC layer: connections, streams and datagrams behind an abstract interface, with two
// implementations: a real endpoint over a program-owned UDP socket (endpoint.h) and an
// in-memory pair for deterministic tests of the layers above (link/testing/memory_quic.h).
//
// Every operation may be called from any thread of the runtime. One task at a time may read a
// given receive stream, one task at a time may write a given send stream; the connection's
// other operations may overlap freely. Waiting operations honour asio cancellation the way the
// runtime's own waits do: a cancelled wait throws operation_aborted, so rt::with_timeout and `||`
// wrap them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/trust/trust.h"
#include "proto/socket_addr.h"

// Declared here so that this header stays light; code that awaits these operations includes
// <boost/asio/awaitable.hpp> itself.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tessary::link::quic {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

using Address = proto::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

// Why a connection, a stream or a datagram operation failed. No kind is 0: a kind also serves as
// an error code's value, where 0 would read as success.
enum class ErrorKind : std::uint8_t {
  closed = 1,             // this side closed the connection (or its endpoint) itself
  application,            // the peer closed the connection with an application code and reason
  transport,              // a QUIC transport error, sent or received (`code` is the QUIC code)
  idle_timeout,           // nothing heard within the idle time-out, or the handshake time-out
  certificate,            // a certificate was refused, by our check or by the peer's
  handshake,              // version negotiation, ALPN or another TLS failure
  stream_reset,           // the peer reset the stream being read (`code` from its RESET_STREAM)
  stream_stopped,         // the peer asked to stop sending (`code` from its STOP_SENDING)
  stream_closed,          // this side already finished or reset the stream
  datagram_too_large,     // larger than the peer accepts or than fits a packet
  datagrams_unsupported,  // the peer does not take DATAGRAM frames
};

struct QuicError {
  ErrorKind kind = ErrorKind::closed;
  // Application code (application, stream_reset, stream_stopped, and `closed` when this side
  // closed with a code), QUIC transport code (transport), TLS alert (certificate, handshake).
  std::uint64_t code = 0;
  std::string reason;   // the close reason phrase, or a description
  bool remote = false;  // the peer ended it (close frame or refusal received), not this side

  // E.g. "connection closed by the peer (code 7): bye".
  std::string to_string() const;
  // Explicit: a caller that needs the kind or the code keeps the QuicError.
  Error to_error() const { return Error(to_string()); }
};

template <class T>
using QResult = std::expected<T, QuicError>;
using QStatus = std::expected<void, QuicError>;

// What a certificate check sees: the end-entity certificate the peer presented.
struct PeerCertificate {
  std::span<const std::uint8_t> der;
  Fingerprint fingerprint;  // SHA-256 of `der`
};
// Accepts (true) or refuses (false) the peer's certificate during the TLS handshake. A refusal
// ends the handshake with a bad_certificate alert: ErrorKind::certificate on both sides.
// Called on a runtime thread with the endpoint's lock held: it must not call back into the layer.
using CertificateCheck = std::function<bool(const PeerCertificate&)>;

// A certificate and its private key (PKCS#8 DER, unencrypted).
struct Identity {
  Bytes cert_der;
  Bytes key_der;
};

// A freshly generated self-signed certificate.
struct SelfSigned {
  Identity identity;
  Fingerprint fingerprint;  // SHA-256 of identity.cert_der
};
enum class KeyType { ecdsa_p256, ed25519 };
// Self-signed X.509 certificate with one DNS subject alternative name and the generator's default
// subject and validity. Errors: "can't generate a certificate: ...".
Result<SelfSigned> generate_self_signed(std::string_view dns_name, KeyType type = KeyType::ecdsa_p256);
// SHA-256 of a certificate's DER encoding.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);
// Whether TLS takes `id` as this side's certificate and key; the error is the TLS layer's.
Status check_identity(const Identity& id);

enum class CongestionControl { bbr, bbr2, cubic, reno };

// Transport settings of one connection. The QUIC implementation fixes the initial congestion
// window (about ten packets) and the path-MTU probe sizes; see docs in endpoint.cpp.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds keep_alive{2000};  // zero: none
  std::chrono::milliseconds initial_rtt{333};
  std::chrono::milliseconds handshake_timeout{10000};
  std::uint64_t max_streams_bidi = 0;    // streams the peer may open at once
  std::uint64_t max_streams_uni = 256;
  std::uint64_t stream_window = 16u << 20;      // receive window per stream
  std::uint64_t connection_window = 64u << 20;  // receive window of the connection
  std::uint64_t send_window = 64u << 20;        // bytes buffered for sending, all streams
  std::uint64_t stream_send_buffer = 4u << 20;  // bytes buffered per stream before write() waits
  // Bidirectional streams' receive window and send buffer where they differ from the figures
  // above (0: the same). A stream's window then stays at what it was given, never tuned upwards.
  std::uint64_t bidi_stream_window = 0;
  std::uint64_t bidi_send_buffer = 0;
  std::size_t datagram_recv_buffer = 1250000;   // 0 disables DATAGRAM frames; advertised max 65535
  std::size_t datagram_send_buffer = 65536;     // queued datagrams beyond this drop the oldest
  CongestionControl congestion = CongestionControl::bbr;
  std::size_t max_udp_payload = 1452;  // upper bound of path-MTU discovery
  bool mtu_discovery = true;
};

struct ClientConfig {
  std::string server_name;          // TLS SNI (a host name; an IP address is not sent)
  std::vector<std::string> alpn;    // offered protocols, in preference order
  CertificateCheck verify;          // required: the server's certificate is judged here alone
  std::optional<Identity> identity; // client certificate, for servers that demand one
  TransportSettings transport;
};

// Bounds of the server role, so that a flood of handshakes or a hoarding client can't exhaust the
// endpoint. Refused connections are closed with CONNECTION_REFUSED and a reason saying which bound.
// "Per address" is per group of the widest level of proto/address_group.h: an IPv4 address, or an
// IPv6 /48 (a site picks its addresses and networks within it at will).
struct ServerLimits {
  std::size_t max_handshakes = 4096;  // server handshakes in progress; Initials beyond are dropped
  // Once this many handshakes are in progress, a new client must first prove that it receives at
  // its address (a Retry round trip) before any state is kept for it.
  std::size_t retry_above = 256;
  // Handshakes in progress from one address without a proven address; beyond, Retry too.
  std::size_t max_handshakes_per_address = 64;
  std::size_t accept_queue = 1024;     // finished handshakes not yet taken by accept()
  std::size_t held_attempts = 64;      // held attempts not yet taken by next_attempt(); beyond: refused
  // Slots: server handshakes in progress and open server connections; 0: no bound. Once every slot
  // is held, a client that hasn't proven its address is asked to (Retry), and one that has comes
  // in in place of a handshake in progress that has run for `handshake_grace`, dropped without a
  // word: the oldest whose address isn't proven first, else the oldest of the network holding
  // most, when the newcomer's group holds at least two fewer (proto/address_shares.h). Failing
  // that, while younger handshakes are in progress its Initial is dropped, once (it comes back
  // after its probe time-out, and may find room then); otherwise it is refused. Open connections
  // are never given up here: they are the application's to judge.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 0;  // slots per address; 0: no bound
  // Closed server connections hold no slot but are kept a few probe time-outs, to answer late
  // packets with their close; beyond this many the oldest is forgotten at once.
  std::size_t max_closing = 256;
  // An honest handshake finishes in a round trip or two: one that has run this long is likelier
  // stalled than slow, and only such a one gives its slot up to a newcomer.
  std::chrono::milliseconds handshake_grace{1000};
};

// What a server asks of its clients' certificates. A certificate is asked for when either field is
// set; the TLS layer proves in any case that the client holds the key of what it presents.
struct ClientAuth {
  bool required = false;   // a client that presents no certificate is refused
  CertificateCheck check;  // judges a presented certificate; empty: any is accepted
};

struct ServerConfig {
  Identity identity;
  std::vector<std::string> alpn;  // accepted protocols; a client offering none of them is refused
  ClientAuth client_auth;
  TransportSettings transport;
  ServerLimits limits;
  // Hold every new connection attempt, before any handshake state, for next_attempt() to judge;
  // accept() then gets nothing. Off: handshakes run by themselves and finish in accept().
  bool hold_attempts = false;
};

struct ConnectionStats {
  std::chrono::microseconds smoothed_rtt{0};
  std::chrono::microseconds min_rtt{0};
  std::chrono::microseconds latest_rtt{0};
  std::chrono::microseconds rtt_variance{0};
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;  // not reported by the QUIC implementation in use: 0
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t datagrams_dropped = 0;  // queued datagrams pushed out by newer ones
};

class SendStream {
 public:
  virtual ~SendStream() = default;  // an unfinished stream is finished (FIN) when dropped
  virtual std::uint64_t id() const = 0;
  // Queues all of `data`, waiting while the stream's send buffer is full (back-pressure).
  virtual Awaitable<QStatus> write(std::span<const std::uint8_t> data);
  // Queues what fits now (at least one byte, waiting until one fits); returns the count.
  virtual Awaitable<QResult<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // As write(), for a buffer whose bytes nobody changes any more: the stream may hold on to it
  // until the peer acknowledged it, in place of a copy.
  Awaitable<QStatus> write_shared(std::shared_ptr<const Bytes> data);
  // As write_some(), for `part` of `owner` (by default a copy).
  virtual Awaitable<QResult<std::size_t>> write_some_shared(std::shared_ptr<const Bytes> owner,
                                                            std::span<const std::uint8_t> part);
  // Ends the stream after the queued data (FIN).
  virtual QStatus finish() = 0;
  // Abandons the stream (RESET_STREAM with `code`); queued data is dropped.
  virtual void reset(std::uint64_t code) = 0;
  // Sending priority among the connection's streams: larger is sent first, equal priorities
  // share the link in turn. Fails with stream_closed once the stream is finished or reset.
  virtual QStatus set_priority(std::int32_t priority) = 0;
  // Waits until the peer acknowledged everything up to the FIN, or the stream failed.
  virtual Awaitable<QStatus> wait_acked() = 0;
  // Bytes written and held here until the peer acknowledges them.
  virtual std::uint64_t buffered() const { return 0; }
  // The memory those bytes take here, bookkeeping included (at least buffered()).
  virtual std::uint64_t footprint() const { return buffered(); }
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;  // an unread stream is stopped (STOP_SENDING 0) when dropped
  virtual std::uint64_t id() const = 0;
  // Reads what is available (waiting for at least one byte); 0 at the end of the stream (FIN).
  virtual Awaitable<QResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Reads until `buf` is full or the stream ends; the count read.
  virtual Awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buf);
  // Asks the peer to stop sending (STOP_SENDING with `code`); later reads fail.
  virtual void stop(std::uint64_t code) = 0;
  // Bytes received and held here until they are read.
  virtual std::uint64_t buffered() const { return 0; }
  // The memory the stream's receive buffer takes (its capacity, read or not).
  virtual std::uint64_t footprint() const { return buffered(); }
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;  // a connection still open is closed with code 0 when dropped

  // Waits for stream credit from the peer, then opens a stream.
  virtual Awaitable<QResult<std::unique_ptr<SendStream>>> open_uni() = 0;
  virtual Awaitable<QResult<BiStream>> open_bi() = 0;
  // The next stream the peer opened; the connection's close reason once it is closed.
  virtual Awaitable<QResult<std::unique_ptr<RecvStream>>> accept_uni() = 0;
  virtual Awaitable<QResult<BiStream>> accept_bi() = 0;

  // Queues one unreliable datagram. Too large (see max_datagram_size): datagram_too_large,
  // nothing sent. A full send buffer drops the oldest queued datagram, never this one.
  virtual QStatus send_datagram(std::span<const std::uint8_t> data) = 0;
  // The next datagram received (datagrams beyond the receive buffer are dropped, oldest first).
  virtual Awaitable<QResult<Bytes>> read_datagram() = 0;
  // The largest datagram payload that can be sent now; nullopt when the peer takes none.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;

  // Closes with an application code and reason; the peer sees ErrorKind::application with
  // both, this side's waits end with ErrorKind::closed. Closing twice does nothing.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Waits until the connection is closed, for whatever reason, and gives that reason.
  virtual Awaitable<QuicError> closed() = 0;
  // The reason once closed.
  virtual std::optional<QuicError> close_reason() const = 0;

  virtual Address remote_address() const = 0;
  virtual Address local_address() const = 0;
  // The certificate the peer presented (DER), empty when it presented none.
  virtual Bytes peer_certificate() const = 0;
  virtual std::optional<Fingerprint> peer_fingerprint() const = 0;
  // The negotiated ALPN protocol.
  virtual std::string alpn() const = 0;
  virtual ConnectionStats stats() const = 0;
};

// A connection attempt (a client's first Initial) that no state was kept for yet.
class Attempt {
 public:
  virtual ~Attempt() = default;  // dropped undecided: refused
  virtual Address remote_address() const = 0;
  // Answers with CONNECTION_REFUSED at once; nothing of the attempt is kept.
  virtual void refuse() = 0;
  // Starts the handshake and waits for it to finish. Cancelling the wait abandons the handshake.
  virtual Awaitable<QResult<std::shared_ptr<Connection>>> accept() = 0;
};

// Where held attempts come from (a real endpoint, or a test's double).
class AttemptSource {
 public:
  virtual ~AttemptSource() = default;
  // The next held attempt; null once the source is closed.
  virtual Awaitable<std::unique_ptr<Attempt>> next_attempt() = 0;
};

}  // namespace tessary::link::quic
