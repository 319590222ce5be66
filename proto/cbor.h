#pragma once
// The protocol's CBOR: a writer that emits only shortest, definite-length forms, and a reader
// over a byte span that accepts what the protocol's readers must accept (definite and
// indefinite arrays and maps, any integer head width) and fails with typed errors that carry
// the byte position. Positional and keyed records, enum conventions and the unknown-variant
// rules are built on top of these primitives by the message decoders.
//
// The reader never allocates on its success path and never on the unknown-variant path, so
// skipping an item from a newer peer costs nothing beyond walking its bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tessary::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------
// Decode errors

enum class DecodeErrorKind : std::uint8_t {
  EndOfInput,      // the input ended inside an item
  Type,            // another item than the one expected
  Overflow,        // an integer that doesn't fit its field
  MissingValue,    // a required field or key isn't there; `name` is "Type::field"
  UnknownVariant,  // an enum index this reader doesn't know; `variant` holds it
  Malformed,       // not well-formed CBOR (reserved head, stray break, too deep)
  Utf8,            // a text string that isn't valid UTF-8
  Message,         // a protocol error with a fixed text
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Message;
  std::size_t pos = 0;         // byte position in the decoded input where it was found
  std::uint32_t field = 0;     // MissingValue: the field's position or key
  std::int64_t variant = 0;    // UnknownVariant: the index as read
  std::string_view name;       // MissingValue: field name; Type: what was expected; Message: text
  std::string text;            // Message texts that had to be built at run time

  std::string to_string() const;
  bool unknown_variant_at(std::size_t p) const { return kind == DecodeErrorKind::UnknownVariant && pos == p; }
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;
using DecodeStatus = std::expected<void, DecodeError>;

inline constexpr std::string_view kExpectedEnum = "expected enum (2-element array)";
inline constexpr std::string_view kWrongLength = "byte slice length does not match expected array length";

std::unexpected<DecodeError> missing(std::size_t pos, std::uint32_t field, std::string_view name);
std::unexpected<DecodeError> message_error(std::size_t pos, std::string_view static_text);
std::unexpected<DecodeError> message_error_owned(std::size_t pos, std::string text);
std::unexpected<DecodeError> unknown_variant(std::size_t pos, std::int64_t index);

// Turns an unknown-variant error into the plain error that no outer reader takes for a
// skippable message or item; passes every other error through.
DecodeError forbid_unknown_variant(DecodeError e);

// Position of a message's variant index: just after the head of the outermost array, or
// nothing when the body doesn't begin with an array.
std::optional<std::size_t> variant_index_position(ByteView body);
// The integer at that position, for logging.
std::optional<std::int64_t> read_variant_index(ByteView body);
// True when `e` is the unknown-variant error of the message's own index: skip the message.
bool is_newer_variant(ByteView body, const DecodeError& e);

// ---------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void uint(std::uint64_t v) { head(0, v); }
  // Major type 0 when not negative, major type 1 holding -1-v otherwise.
  void sint(std::int64_t v);
  void bytes(ByteView b);
  void text(std::string_view s);
  void boolean(bool b) { out_.push_back(b ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  void f32(float f);
  void array(std::uint64_t n) { head(4, n); }
  void map(std::uint64_t n) { head(5, n); }
  void optional_text(const std::optional<std::string>& s) {
    if (s) text(*s); else null();
  }
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void head(std::uint8_t major, std::uint64_t v);

  Bytes& out() { return out_; }

 private:
  Bytes& out_;
};

// Appends an unsigned integer with the shortest CBOR head (1, 2, 3, 5 or 9 bytes).
inline void encode_cbor_uint(Bytes& out, std::uint64_t v) { Writer(out).uint(v); }

// Encoding into memory can't fail; anything else is a bug.
[[noreturn]] void encoder_bug();

// A frame: four placeholder bytes first, the body written after them, then the length stored.
class FrameBuilder {
 public:
  explicit FrameBuilder(std::size_t capacity = 64) {
    buf_.reserve(capacity);
    buf_.resize(4);
  }
  Writer writer() { return Writer(buf_); }
  Bytes finish() &&;

 private:
  Bytes buf_;
};

// ---------------------------------------------------------------------------------------
// Reader

struct ContainerHead {
  bool definite = true;
  std::uint64_t count = 0;  // items (arrays) or pairs (maps) when definite
};

class Reader {
 public:
  explicit Reader(ByteView data) : p_(data.data()), size_(data.size()) {}
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), size_(n) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return size_; }
  bool at_end() const { return pos_ >= size_; }
  void seek(std::size_t p) { pos_ = p; }
  ByteView rest() const { return {p_ + pos_, size_ - pos_}; }
  ByteView slice(std::size_t from, std::size_t to) const { return {p_ + from, to - from}; }

  // The next initial byte without consuming it.
  DecodeResult<std::uint8_t> peek() const;
  bool next_is_null() const { return pos_ < size_ && p_[pos_] == 0xF6; }
  bool next_is_null_or_undefined() const { return pos_ < size_ && (p_[pos_] == 0xF6 || p_[pos_] == 0xF7); }
  // Consumes a null and returns true, or leaves anything else.
  bool take_null() {
    if (!next_is_null()) return false;
    ++pos_;
    return true;
  }

  // Unsigned integer (major type 0) no greater than `max`.
  DecodeResult<std::uint64_t> uint(std::uint64_t max = UINT64_MAX);
  DecodeResult<std::uint8_t> u8() { return narrow<std::uint8_t>(uint(0xFF)); }
  DecodeResult<std::uint16_t> u16() { return narrow<std::uint16_t>(uint(0xFFFF)); }
  DecodeResult<std::uint32_t> u32() { return narrow<std::uint32_t>(uint(0xFFFFFFFF)); }
  DecodeResult<std::uint64_t> u64() { return uint(); }
  // Major type 0 or 1 within [min, max].
  DecodeResult<std::int64_t> sint(std::int64_t min, std::int64_t max);
  // An enum index (major type 0 or 1, any value); a negative index reads as negative.
  DecodeResult<std::int64_t> index();
  DecodeResult<bool> boolean();
  // Single precision only (0xFA).
  DecodeResult<float> f32();
  // Definite-length text, valid UTF-8; the view points into the input.
  DecodeResult<std::string_view> text();
  // Definite-length byte string; the view points into the input.
  DecodeResult<ByteView> bytes();
  // A definite-length byte string of exactly N bytes.
  template <std::size_t N>
  DecodeStatus fixed_bytes(std::array<std::uint8_t, N>& out);
  DecodeResult<ContainerHead> array();
  DecodeResult<ContainerHead> map();
  // With a container head read: whether another item follows. For an indefinite container
  // this consumes the break byte when it is next; for a definite one it counts down.
  DecodeResult<bool> more(ContainerHead& h);
  // Skips one complete, well-formed data item, however deeply nested.
  DecodeStatus skip();
  // Skips what remains of a container whose head was read.
  DecodeStatus skip_rest(ContainerHead& h);
  // The two-item array head of an enum with data, then its index.
  struct EnumHead {
    std::int64_t index;
    std::size_t pos;  // where the index stands
  };
  DecodeResult<EnumHead> enum_head();

  std::unexpected<DecodeError> type_error(std::string_view expected) const;
  std::unexpected<DecodeError> type_error_at(std::size_t p, std::string_view expected) const;

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t ai;
    std::uint64_t arg;  // the argument; 31 (indefinite) when ai == 31
    std::size_t start;
  };
  DecodeResult<Head> read_head();
  template <class T>
  static DecodeResult<T> narrow(DecodeResult<std::uint64_t> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  }

  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
DecodeStatus Reader::fixed_bytes(std::array<std::uint8_t, N>& out) {
  std::size_t at = pos_;
  auto b = bytes();
  if (!b) return std::unexpected(std::move(b.error()));
  if (b->size() != N) return message_error(at, kWrongLength);
  for (std::size_t i = 0; i < N; ++i) out[i] = (*b)[i];
  return {};
}

// Positional record helper: walks the items of an array by position. `next(name)` yields
// whether the field at the current position is present; absent at the end of the array
// means a missing value for required fields.
class Positional {
 public:
  static DecodeResult<Positional> open(Reader& r);
  // Whether the item at the current position exists (the reader stands on it when true).
  DecodeResult<bool> has();
  // Requires the field at the current position.
  DecodeStatus require(std::string_view name);
  // Advances the position after the caller has read the item.
  void done() { ++index_; }
  // Skips every item after the known fields.
  DecodeStatus finish() { return r_->skip_rest(head_); }
  std::uint32_t index() const { return index_; }
  Reader& reader() { return *r_; }

 private:
  Positional(Reader& r, ContainerHead h) : r_(&r), head_(h) {}
  Reader* r_;
  ContainerHead head_;
  std::uint32_t index_ = 0;
  bool ended_ = false;
};

// Early return of a failed result: PROTO_TRY(x, r.u32()) declares x as the value.
#define PROTO_CAT2(a, b) a##b
#define PROTO_CAT(a, b) PROTO_CAT2(a, b)
#define PROTO_TRY(var, expr)                                                  \
  auto PROTO_CAT(var, _res_) = (expr);                                        \
  if (!PROTO_CAT(var, _res_)) return std::unexpected(std::move(PROTO_CAT(var, _res_).error())); \
  auto var = std::move(*PROTO_CAT(var, _res_))
#define PROTO_CHECK(expr)                                                     \
  do {                                                                        \
    auto proto_check_res_ = (expr);                                           \
    if (!proto_check_res_) return std::unexpected(std::move(proto_check_res_.error())); \
  } while (0)

// decode_into(reader, field): one overload per field type, so that records read each field
// with one line. Records and enums of other headers add their own overloads (found by ADL).
inline DecodeStatus decode_into(Reader& r, bool& out) {
  PROTO_TRY(v, r.boolean());
  out = v;
  return {};
}
template <class T>
  requires std::is_unsigned_v<T>
DecodeStatus decode_into(Reader& r, T& out) {
  PROTO_TRY(v, r.uint(std::numeric_limits<T>::max()));
  out = static_cast<T>(v);
  return {};
}
template <class T>
  requires(std::is_signed_v<T> && std::is_integral_v<T>)
DecodeStatus decode_into(Reader& r, T& out) {
  PROTO_TRY(v, r.sint(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  out = static_cast<T>(v);
  return {};
}
inline DecodeStatus decode_into(Reader& r, float& out) {
  PROTO_TRY(v, r.f32());
  out = v;
  return {};
}
inline DecodeStatus decode_into(Reader& r, std::string& out) {
  PROTO_TRY(v, r.text());
  out.assign(v);
  return {};
}
inline DecodeStatus decode_into(Reader& r, Bytes& out) {
  PROTO_TRY(v, r.bytes());
  out.assign(v.begin(), v.end());
  return {};
}
template <std::size_t N>
DecodeStatus decode_into(Reader& r, std::array<std::uint8_t, N>& out) {
  return r.fixed_bytes(out);
}
// Open enumerations (open_enum.h): any unsigned number up to 32 bits, unknown ones kept.
template <class E>
  requires requires(E e) { e.known(); e.value; }
DecodeStatus decode_into(Reader& r, E& out) {
  PROTO_TRY(v, r.u32());
  out = E(v);
  return {};
}
// A list: definite or indefinite, read element by element; the declared count is never
// trusted for allocation, and the first element that fails fails the list.
template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
DecodeStatus decode_into(Reader& r, std::vector<T>& out) {
  PROTO_TRY(h, r.array());
  out.clear();
  for (;;) {
    PROTO_TRY(more, r.more(h));
    if (!more) return {};
    T v{};
    PROTO_CHECK(decode_into(r, v));
    out.push_back(std::move(v));
  }
}
// Null reads as absent.
template <class T>
DecodeStatus decode_into(Reader& r, std::optional<T>& out) {
  if (r.take_null()) {
    out.reset();
    return {};
  }
  T v{};
  PROTO_CHECK(decode_into(r, v));
  out = std::move(v);
  return {};
}

// A required positional field.
template <class T>
DecodeStatus field(Positional& rec, std::string_view name, T& out) {
  PROTO_CHECK(rec.require(name));
  PROTO_CHECK(decode_into(rec.reader(), out));
  rec.done();
  return {};
}
// An optional positional field: missing at the end of the array, or null, is absent.
template <class T>
DecodeStatus opt_field(Positional& rec, std::optional<T>& out) {
  PROTO_TRY(has, rec.has());
  if (!has) return {};
  PROTO_CHECK(decode_into(rec.reader(), out));
  rec.done();
  return {};
}

// An item that may come from a newer peer and then be skipped alone (an input event, a host
// notice). The item's extent is learned first, then `fn` decodes it from its own bytes; an
// unknown variant at the item's own index position drops it (logged at debug, true is not
// returned); every other error, positioned in the whole input, fails the enclosing message.
void log_skipped_item(std::int64_t variant);
template <class F>
DecodeResult<bool> decode_skippable_item(Reader& r, F&& fn) {
  std::size_t start = r.pos();
  PROTO_CHECK(r.skip());
  ByteView bytes = r.slice(start, r.pos());
  Reader item(bytes);
  DecodeStatus s = fn(item);
  if (s) return true;
  DecodeError e = std::move(s.error());
  auto index_pos = variant_index_position(bytes);
  if (index_pos && e.unknown_variant_at(*index_pos)) {
    log_skipped_item(e.variant);
    return false;
  }
  e.pos += start;
  return std::unexpected(forbid_unknown_variant(std::move(e)));
}

// Keyed records: calls `fn(key)` for each entry whose key is an unsigned integer, with the
// reader on the value; `fn` returns whether it read the value (false: it is skipped). Entries
// with other keys are skipped whole.
template <class F>
DecodeStatus for_each_key(Reader& r, F&& fn) {
  PROTO_TRY(h, r.map());
  for (;;) {
    PROTO_TRY(more, r.more(h));
    if (!more) return {};
    PROTO_TRY(b, r.peek());
    if ((b >> 5) != 0) {
      PROTO_CHECK(r.skip());
      PROTO_CHECK(r.skip());
      continue;
    }
    PROTO_TRY(key, r.uint());
    PROTO_TRY(read, fn(key));
    if (!read) PROTO_CHECK(r.skip());
  }
}

// A message enum body: [wire index, payload]. `known(index)` tells the indices of this
// version; an unknown one is the unknown-variant error at the index's position, which the
// message readers skip. `payload(reader, index)` decodes the rest; its errors pass through
// forbid_unknown_variant, so no nested unknown variant passes for a skippable message.
template <class T, class Known, class Payload>
DecodeResult<T> decode_message_body(ByteView body, Known&& known, Payload&& payload) {
  Reader r(body);
  PROTO_TRY(h, r.enum_head());
  if (!known(h.index)) return unknown_variant(h.pos, h.index);
  auto res = payload(r, static_cast<std::uint32_t>(h.index));
  if (!res) return std::unexpected(forbid_unknown_variant(std::move(res.error())));
  return res;
}

// The display form of a six-digit code: 12345 is "012 345".
std::string format_code(std::uint32_t code);

// Lower-case hex of a byte string; used by debug forms of non-secret bytes.
std::string hex(ByteView b);
// Debug forms: a text in double quotes with quotes, backslashes and control characters
// escaped; secret or bulky bytes shown only by their length, as "<16 bytes>".
std::string quote_text(std::string_view s);
std::string byte_count(std::size_t n);

}  // namespace tessary::proto

template <>
struct fmt::formatter<tessary::proto::DecodeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tessary::proto::DecodeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
