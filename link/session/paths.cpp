/*
 * Keeps a session's relay and optional direct connection behind one lock, and puts control
 * datagrams on both. Installing a direct connection creates a bounded channel: the registry keeps
 * the sending end, and the caller has to run path_writer with the returned state, or frames only
 * fill the channel. Dropping the sending end, by replacing or clearing the path, is what ends that
 * writer. Control datagrams skip the channel: they are sealed under the sender's own lock and then
 * sent at once.
 */
#include "link/session/paths.h"

#include "base/log.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kPathsLog = "tessary_link::paths";

}  // namespace

std::shared_ptr<quic::Connection> PathRegistry::current_path() const {
  std::lock_guard lock(m_);
  return direct_ ? direct_->conn : nullptr;
}

std::shared_ptr<quic::Connection> PathRegistry::direct_connection() const {
  std::lock_guard lock(m_);
  return direct_ && direct_active_ ? direct_->conn : nullptr;
}

// A newly installed path starts inactive even when it replaces one that carried media, so the
// caller has to switch again.
PathWriterState PathRegistry::set_direct_path(std::shared_ptr<quic::Connection> conn,
                                              std::unique_ptr<quic::SendStream> control_lane) {
  auto [tx, rx] = rt::channel<SharedFrame>(kDirectWriterQueue);
  std::optional<Direct> old;
  {
    std::lock_guard lock(m_);
    old = std::exchange(direct_, Direct{conn, std::move(tx)});
    direct_active_ = false;
  }
  // `old` goes here: its writer sees its channel end and finishes its lane.
  return PathWriterState{std::move(rx), std::move(control_lane), std::move(conn)};
}

void PathRegistry::clear_direct_path() {
  // Declared before the lock, so it is destroyed after the unlock: locals go in reverse order, and
  // the old connection and channel end are released without holding m_.
  std::optional<Direct> old;
  std::lock_guard lock(m_);
  old = std::exchange(direct_, std::nullopt);
  direct_active_ = false;
}

void PathRegistry::send_on_direct(const SharedFrame& frame) {
  std::lock_guard lock(m_);
  if (!direct_ || !direct_->writer) return;
  // A full channel drops this copy and keeps the writer; only a closed one removes it, and the
  // connection stays installed for datagrams.
  if (direct_->writer->try_send(frame) == rt::SendResult::Closed) direct_->writer.reset();
}

void PathRegistry::raise_failure_if_installed(const std::shared_ptr<quic::Connection>& conn) {
  std::lock_guard lock(m_);
  // A late failure from a connection already replaced compares unequal and is ignored. With the
  // lock held, no replacement can slip in between the check and the raise.
  if (direct_ && direct_->conn == conn) raise_failure();
}

bool PathRegistry::has_direct_writer() const {
  std::lock_guard lock(m_);
  return direct_ && direct_->writer;
}

void PathRegistry::set_direct_active(bool use_direct) {
  std::lock_guard lock(m_);
  // Asking for direct with nothing installed leaves this false, so the flag is never true without
  // a connection.
  direct_active_ = use_direct && direct_.has_value();
}

asio::awaitable<void> path_writer(PathWriterState st) {
  while (auto frame = co_await st.frames.recv()) {
    auto w = co_await st.lane->write(**frame);
    if (!w) {
      // Ends without finishing the lane; dropping the receiver tells the registry to skip this
      // writer from now on.
      st.lane->reset(0);
      co_return;
    }
  }
  (void)st.lane->finish();
}

Result<std::vector<std::uint8_t>> seal_datagram(FrameSealer& sealer, std::uint64_t session_id, std::uint8_t kind,
                                                std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> buf;
  buf.reserve(payload.size() + 9 + kSealOverhead);
  // Lowest byte first: for 0x0102030405060708 the shifts by 0, 8, up to 56 give 8, 7, down to 1.
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<std::uint8_t>(session_id >> (8 * i)));
  buf.push_back(kind);
  buf.insert(buf.end(), payload.begin(), payload.end());
  if (auto s = seal_session_frame(sealer, buf, 9); !s) return std::unexpected(std::move(s.error()));
  return buf;
}

std::optional<std::vector<std::uint8_t>> seal_control_payload(ControlDatagramSender& s,
                                                              const std::vector<std::uint8_t>& payload) {
  std::lock_guard lock(s.m_);
  auto d = seal_datagram(s.sealer_, s.session_id_, 1, payload);
  if (!d) {
    TLOG_DEBUG(kPathsLog, "can't seal a control datagram: {}", d.error().to_string());
    return std::nullopt;
  }
  return std::move(*d);
}

std::optional<std::vector<std::uint8_t>> encode_control_datagram(ControlDatagramSender& s,
                                                                 const proto::ControllerDatagram& d) {
  std::vector<std::uint8_t> payload;
  proto::encode_datagram(payload, d);
  return seal_control_payload(s, payload);
}

std::optional<std::vector<std::uint8_t>> send_path_message(ControlDatagramSender& s, const proto::HostDatagram& d) {
  std::vector<std::uint8_t> payload;
  proto::encode_datagram(payload, d);
  return seal_control_payload(s, payload);
}

void send_datagram_on_paths(PathRegistry& paths, const std::vector<std::uint8_t>& datagram) {
  // Uses current_path() and not direct_connection(), so control datagrams try the direct path
  // before media moves there. The returned pointer keeps the connection alive during the send,
  // which runs outside the registry's lock.
  if (auto direct = paths.current_path()) (void)direct->send_datagram(datagram);
  if (auto r = paths.relay()->send_datagram(datagram); !r)
    TLOG_DEBUG(kPathsLog, "dropped a control datagram: {}", r.error().to_string());
}

void send_control_datagram(ControlDatagramSender& s, const proto::ControllerDatagram& d) {
  if (auto bytes = encode_control_datagram(s, d)) send_datagram_on_paths(s.paths(), *bytes);
}

std::function<void(std::uint64_t)> make_pong_callback(std::shared_ptr<ControlDatagramSender> s) {
  // The captured pointer keeps the sender, and with it the registry, alive as long as the callback
  // exists. `t` goes back unchanged in the Pong.
  return [s = std::move(s)](std::uint64_t t) {
    if (auto bytes = send_path_message(*s, proto::HostDatagram{proto::HostDatagram::Pong{t}}))
      send_datagram_on_paths(s->paths(), *bytes);
  };
}

}  // namespace tessary::link
