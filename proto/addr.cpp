/*
 * Writes and reads addresses and direct-path offers as CBOR arrays, with the address family as a
 * leading index of 0 or 1. The decoders take the fields in the order the encoders write them, so a
 * change to one side needs the same change to the other. Decoded texts and byte strings are copied
 * out of the reader's buffer, so the results outlive the input.
 */
#include "proto/addr.h"

namespace tessary::proto {

// A view into `ip`, good only while `ip` lives; for IPv4 it covers just the first 4 bytes.
static ByteView ip_bytes(const IpAddr& ip) { return {ip.bytes.data(), ip.v6 ? 16u : 4u}; }

std::string debug_string(const DirectOffer& o) {
  std::string addrs;
  for (const auto& a : o.addrs) addrs += (addrs.empty() ? "" : ", ") + a.to_string();
  return fmt::format("DirectOffer {{ round: {}, addrs: [{}], cert: {} }}", o.round, addrs,
                     hex({o.cert.data(), o.cert.size()}));
}

void encode_ip_addr(Writer& w, const IpAddr& ip) {
  w.array(2);
  w.uint(ip.v6 ? 1 : 0);
  w.bytes(ip_bytes(ip));
}

void encode_socket_addr(Writer& w, const SocketAddr& a) {
  w.array(2);
  w.uint(a.ip.v6 ? 1 : 0);
  w.array(2);
  w.bytes(ip_bytes(a.ip));
  w.uint(a.port);
}

void encode_direct_offer(Writer& w, const DirectOffer& o) {
  w.array(3);
  w.uint(o.round);
  w.array(o.addrs.size());
  for (const auto& a : o.addrs) encode_socket_addr(w, a);
  w.bytes({o.cert.data(), o.cert.size()});
}

static DecodeStatus read_ip_bytes(Reader& r, IpAddr& ip, bool v6) {
  // Taken before the read, so a wrong length is reported at the start of the item, not after it.
  std::size_t at = r.pos();
  PROTO_TRY(b, r.bytes());
  // The length must fit the family already read; without this check the copy below could run past
  // the end of ip.bytes.
  if (b.size() != (v6 ? 16u : 4u)) return message_error(at, kWrongLength);
  ip.v6 = v6;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return {};
}

DecodeResult<IpAddr> decode_ip_addr(Reader& r) {
  PROTO_TRY(h, r.enum_head());
  if (h.index != 0 && h.index != 1) return unknown_variant(h.pos, h.index);
  IpAddr ip;
  PROTO_CHECK(read_ip_bytes(r, ip, h.index == 1));
  return ip;
}

DecodeResult<SocketAddr> decode_socket_addr(Reader& r) {
  PROTO_TRY(h, r.enum_head());
  if (h.index != 0 && h.index != 1) return unknown_variant(h.pos, h.index);
  bool v6 = h.index == 1;
  SocketAddr a;
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(rec.require(v6 ? "SocketAddrV6::ip" : "SocketAddrV4::ip"));
  PROTO_CHECK(read_ip_bytes(r, a.ip, v6));
  rec.done();
  PROTO_CHECK(field(rec, v6 ? "SocketAddrV6::port" : "SocketAddrV4::port", a.port));
  PROTO_CHECK(rec.finish());
  return a;
}

DecodeResult<std::vector<SocketAddr>> decode_socket_addrs(Reader& r) {
  PROTO_TRY(h, r.array());
  std::vector<SocketAddr> out;
  for (;;) {
    PROTO_TRY(more, r.more(h));
    if (!more) break;
    PROTO_TRY(a, decode_socket_addr(r));
    out.push_back(a);
  }
  return out;
}

DecodeResult<DirectOffer> decode_direct_offer(Reader& r) {
  DirectOffer o;
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "DirectOffer::round", o.round));
  PROTO_CHECK(field(rec, "DirectOffer::addrs", o.addrs));
  PROTO_CHECK(field(rec, "DirectOffer::cert", o.cert));
  PROTO_CHECK(rec.finish());
  return o;
}

DecodeResult<std::string> decode_text(Reader& r) {
  PROTO_TRY(t, r.text());
  return std::string(t);
}

DecodeResult<std::optional<std::string>> decode_optional_text(Reader& r) {
  if (r.take_null()) return std::optional<std::string>{};
  PROTO_TRY(t, r.text());
  return std::optional<std::string>{std::string(t)};
}

DecodeResult<std::optional<Bytes>> decode_optional_bytes(Reader& r) {
  if (r.take_null()) return std::optional<Bytes>{};
  PROTO_TRY(b, r.bytes());
  return std::optional<Bytes>{Bytes(b.begin(), b.end())};
}

DecodeResult<Bytes> decode_owned_bytes(Reader& r) {
  PROTO_TRY(b, r.bytes());
  return Bytes(b.begin(), b.end());
}

}  // namespace tessary::proto
