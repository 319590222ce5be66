#include "proto/datagram.h"

#include <algorithm>

namespace tessary::proto {
namespace {

constexpr std::string_view kWrongShape = "a control datagram with other fields than its variant's";

void head(Writer& w, std::uint64_t index, std::uint64_t fields) {
  w.array(2);
  w.uint(index);
  w.array(fields);
}

// Reads [index, [fields...]] with the field count the variant needs; `fields(index)` gives
// that count, or nothing for an index this version doesn't know. Any well-formed CBOR for it is
// taken, whatever widths its integers use: a peer's encoder need not write the shortest form.
template <class T, class Count, class Read>
DecodeResult<T> decode(ByteView bytes, Count&& fields, Read&& read) {
  Reader r(bytes);
  PROTO_TRY(h, r.enum_head());
  if (h.index < 0) return unknown_variant(h.pos, h.index);
  std::optional<std::uint64_t> n = fields(h.index);
  if (!n) return unknown_variant(h.pos, h.index);
  std::size_t at = r.pos();
  PROTO_TRY(inner, r.array());
  if (inner.definite && inner.count != *n) return message_error(at, kWrongShape);
  // The reads take exactly n fields (a break among them is no integer); an indefinite array
  // must end right after them.
  PROTO_TRY(value, read(r, h.index));
  if (!inner.definite) {
    if (auto b = r.peek(); !b || *b != 0xFF) return message_error(r.pos(), kWrongShape);
    r.seek(r.pos() + 1);
  }
  if (!r.at_end()) return message_error(r.pos(), kWrongShape);
  return value;
}

}  // namespace

void encode_datagram(Bytes& out, const ControllerDatagram& d) {
  Writer w(out);
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ControllerDatagram::Ping>) {
          head(w, 0, 1);
          w.uint(x.t);
        } else if constexpr (std::is_same_v<X, ControllerDatagram::Ack>) {
          head(w, 1, 2);
          w.uint(x.seq);
          w.uint(x.arrived);
        } else {
          head(w, 2, 1);
          w.uint(x.t);
        }
      },
      d.v);
}

void encode_datagram(Bytes& out, const HostDatagram& d) {
  Writer w(out);
  if (auto* p = std::get_if<HostDatagram::Pong>(&d.v)) {
    head(w, 0, 1);
    w.uint(p->t);
  } else {
    head(w, 1, 1);
    w.uint(std::get<HostDatagram::Probe>(d.v).t);
  }
}

DecodeResult<ControllerDatagram> decode_controller_datagram(ByteView bytes) {
  auto v = decode<ControllerDatagram>(
      bytes,
      [](std::int64_t i) -> std::optional<std::uint64_t> {
        if (i == 0 || i == 2) return 1;
        if (i == 1) return 2;
        return std::nullopt;
      },
      [](Reader& r, std::int64_t i) -> DecodeResult<ControllerDatagram> {
        if (i == 1) {
          PROTO_TRY(seq, r.u32());
          PROTO_TRY(arrived, r.u64());
          return ControllerDatagram{ControllerDatagram::Ack{seq, arrived}};
        }
        PROTO_TRY(t, r.u64());
        if (i == 0) return ControllerDatagram{ControllerDatagram::Ping{t}};
        return ControllerDatagram{ControllerDatagram::Echo{t}};
      });
  return v;
}

DecodeResult<HostDatagram> decode_host_datagram(ByteView bytes) {
  auto v = decode<HostDatagram>(
      bytes, [](std::int64_t i) -> std::optional<std::uint64_t> { return i <= 1 ? std::optional<std::uint64_t>(1) : std::nullopt; },
      [](Reader& r, std::int64_t i) -> DecodeResult<HostDatagram> {
        PROTO_TRY(t, r.u64());
        if (i == 0) return HostDatagram{HostDatagram::Pong{t}};
        return HostDatagram{HostDatagram::Probe{t}};
      });
  return v;
}

}  // namespace tessary::proto
