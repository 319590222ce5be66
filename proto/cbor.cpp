/*
 * Encodes and decodes CBOR for the protocol's messages. The writer appends each integer and length
 * with the shortest head that holds it. The reader walks its input by pos_, and its typed reads
 * look at the first byte before taking anything, so a wrong type leaves pos_ where it was. Enums
 * are pairs of index and payload; an unknown index gets an error kind of its own, so that callers
 * can skip the item or, through forbid_unknown_variant, refuse it. Positional reads a record from
 * an array, field by field.
 */
#include "proto/cbor.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utf8.h"

namespace tessary::proto {

// ---------------------------------------------------------------------------------------
// Errors

std::string DecodeError::to_string() const {
  switch (kind) {
    case DecodeErrorKind::EndOfInput:
      return fmt::format("unexpected end of input at byte {}", pos);
    case DecodeErrorKind::Type:
      return fmt::format("invalid type at byte {}: expected {}", pos, name);
    case DecodeErrorKind::Overflow:
      return fmt::format("integer out of range at byte {}", pos);
    case DecodeErrorKind::MissingValue:
      return fmt::format("missing value: {}", name);
    case DecodeErrorKind::UnknownVariant:
      return fmt::format("unknown variant {} at byte {}", variant, pos);
    case DecodeErrorKind::Malformed:
      return fmt::format("malformed CBOR at byte {}: {}", pos, name);
    case DecodeErrorKind::Utf8:
      return fmt::format("invalid UTF-8 at byte {}", pos);
    case DecodeErrorKind::Message:
      return text.empty() ? std::string(name) : text;
  }
  return "decode error";
}

std::unexpected<DecodeError> missing(std::size_t pos, std::uint32_t field, std::string_view name) {
  DecodeError e;
  e.kind = DecodeErrorKind::MissingValue;
  e.pos = pos;
  e.field = field;
  e.name = name;
  return std::unexpected(std::move(e));
}

std::unexpected<DecodeError> message_error(std::size_t pos, std::string_view static_text) {
  DecodeError e;
  e.kind = DecodeErrorKind::Message;
  e.pos = pos;
  e.name = static_text;
  return std::unexpected(std::move(e));
}

std::unexpected<DecodeError> message_error_owned(std::size_t pos, std::string text) {
  DecodeError e;
  e.kind = DecodeErrorKind::Message;
  e.pos = pos;
  e.text = std::move(text);
  return std::unexpected(std::move(e));
}

static std::unexpected<DecodeError> simple_error(DecodeErrorKind k, std::size_t pos, std::string_view name = {}) {
  DecodeError e;
  e.kind = k;
  e.pos = pos;
  e.name = name;
  return std::unexpected(std::move(e));
}

std::unexpected<DecodeError> unknown_variant(std::size_t pos, std::int64_t index) {
  DecodeError e;
  e.kind = DecodeErrorKind::UnknownVariant;
  e.pos = pos;
  e.variant = index;
  return std::unexpected(std::move(e));
}

// Changes the kind to Message, so a caller that skips unknown variants no longer takes the error
// for one. Errors of other kinds pass through as they are.
DecodeError forbid_unknown_variant(DecodeError e) {
  if (e.kind != DecodeErrorKind::UnknownVariant) return e;
  DecodeError out;
  out.kind = DecodeErrorKind::Message;
  out.pos = e.pos;
  out.variant = e.variant;
  out.text = fmt::format(
      "{}: an unknown variant where the protocol doesn't allow skipping (see tessary_proto::cbor)", e.to_string());
  return out;
}

// The index follows the array head, whose length depends on the low 5 bits of the first byte: 0x82
// is the whole head and gives 1, 0x98 has one count byte after it and gives 2, 0x9b has eight and
// gives 9. The result may lie past the end of a short body, so read_variant_index compares it with
// the size before seeking.
std::optional<std::size_t> variant_index_position(ByteView body) {
  if (body.empty() || (body[0] >> 5) != 4) return std::nullopt;
  switch (body[0] & 31) {
    case 24: return 2;
    case 25: return 3;
    case 26: return 5;
    case 27: return 9;
    default: return 1;
  }
}

std::optional<std::int64_t> read_variant_index(ByteView body) {
  auto p = variant_index_position(body);
  if (!p || *p > body.size()) return std::nullopt;
  Reader r(body);
  r.seek(*p);
  auto i = r.index();
  if (!i) return std::nullopt;
  return *i;
}

void log_skipped_item(std::int64_t variant) {
  TLOG_DEBUG("tessary_proto::cbor", "skipping an item from a newer version", log::field("variant", variant));
}

bool is_newer_variant(ByteView body, const DecodeError& e) {
  // The position of the body's own index tells an unknown variant of this message from one nested
  // deeper in it.
  auto p = variant_index_position(body);
  return p && e.unknown_variant_at(*p);
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::head(std::uint8_t major, std::uint64_t v) {
  // The top 3 bits hold the major type, the low 5 the value itself or a code for how many bytes
  // follow, highest first: 500 with major type 0 becomes 19 01 f4.
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    out_.push_back(m | static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out_.push_back(m | 25);
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFFFFFF) {
    out_.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  } else {
    out_.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
}

// Negative numbers travel as major type 1 with the argument -1 - v: -500 is sent as 499, which is
// 39 01 f3.
void Writer::sint(std::int64_t v) {
  if (v >= 0) {
    head(0, static_cast<std::uint64_t>(v));
  } else {
    // -1 - v without overflow at INT64_MIN.
    head(1, ~static_cast<std::uint64_t>(v));
  }
}

void Writer::bytes(ByteView b) {
  head(2, b.size());
  raw(b);
}

void Writer::text(std::string_view s) {
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::f32(float f) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  out_.push_back(0xFA);
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(bits >> s));
}

void encoder_bug() {
  std::fputs("writing to a Vec can't fail\n", stderr);
  std::abort();
}

Bytes FrameBuilder::finish() && {
  // The first 4 bytes of buf_ must already be there as room for the length, which doesn't count
  // itself. It is little-endian, unlike the numbers inside CBOR: a body of 300 bytes gives 2c 01
  // 00 00.
  std::size_t body = buf_.size() - 4;
  if (body > 0xFFFFFFFFu) encoder_bug();
  auto n = static_cast<std::uint32_t>(body);
  buf_[0] = static_cast<std::uint8_t>(n);
  buf_[1] = static_cast<std::uint8_t>(n >> 8);
  buf_[2] = static_cast<std::uint8_t>(n >> 16);
  buf_[3] = static_cast<std::uint8_t>(n >> 24);
  return std::move(buf_);
}

// ---------------------------------------------------------------------------------------
// Reader

std::unexpected<DecodeError> Reader::type_error(std::string_view expected) const {
  return simple_error(DecodeErrorKind::Type, pos_, expected);
}

std::unexpected<DecodeError> Reader::type_error_at(std::size_t p, std::string_view expected) const {
  return simple_error(DecodeErrorKind::Type, p, expected);
}

DecodeResult<std::uint8_t> Reader::peek() const {
  if (pos_ >= size_) return simple_error(DecodeErrorKind::EndOfInput, pos_);
  return p_[pos_];
}

// Reads the first byte and the argument after it, and moves pos_ only on success: 19 01 f4 gives
// major 0, ai 25 and arg 500, with pos_ 3 further on. The contents of strings and containers are
// left to the caller.
DecodeResult<Reader::Head> Reader::read_head() {
  if (pos_ >= size_) return simple_error(DecodeErrorKind::EndOfInput, pos_);
  std::size_t start = pos_;
  std::uint8_t b = p_[pos_];
  Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 31), 0, start};
  std::size_t extra;
  if (h.ai < 24) {
    h.arg = h.ai;
    extra = 0;
  } else if (h.ai <= 27) {
    extra = std::size_t{1} << (h.ai - 24);
  } else if (h.ai == 31) {
    // Major type 7 with 31 is the break byte 0xff. It is let through here, and skip() decides
    // whether it may stand where it does.
    if (h.major == 0 || h.major == 1 || h.major == 6)
      return simple_error(DecodeErrorKind::Malformed, start, "indefinite length on a type that has none");
    // Callers must test `ai`, not `arg`, for an indefinite length: a definite array of 31 items
    // has an `arg` of 31 as well.
    h.arg = 31;
    extra = 0;
  } else {
    return simple_error(DecodeErrorKind::Malformed, start, "reserved additional information");
  }
  if (size_ - pos_ - 1 < extra) return simple_error(DecodeErrorKind::EndOfInput, size_);
  std::uint64_t v = h.ai < 24 ? h.ai : 0;
  for (std::size_t i = 0; i < extra; ++i) v = (v << 8) | p_[pos_ + 1 + i];
  if (h.ai != 31) h.arg = v;
  pos_ += 1 + extra;
  return h;
}

DecodeResult<std::uint64_t> Reader::uint(std::uint64_t max) {
  std::size_t at = pos_;
  // Empty input goes on to read_head, which reports the end of input; the reads of strings and
  // containers do the same.
  if (pos_ < size_ && (p_[pos_] >> 5) != 0) return type_error("unsigned integer");
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->arg > max) {
    // Back to the start of the item, so that it can still be skipped whole.
    pos_ = at;
    return simple_error(DecodeErrorKind::Overflow, at);
  }
  return h->arg;
}

// The limits are compared with the unsigned argument before it is cast. With a `min` of -128 the
// largest argument let through for a negative number is 127; adding 1 before negating keeps a
// `min` of INT64_MIN from overflowing.
DecodeResult<std::int64_t> Reader::sint(std::int64_t min, std::int64_t max) {
  std::size_t at = pos_;
  if (pos_ < size_ && (p_[pos_] >> 5) > 1) return type_error("integer");
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major == 0) {
    if (max < 0 || h->arg > static_cast<std::uint64_t>(max)) {
      pos_ = at;
      return simple_error(DecodeErrorKind::Overflow, at);
    }
    return static_cast<std::int64_t>(h->arg);
  }
  // Value is -1 - arg; it must be >= min, i.e. arg <= -1 - min.
  if (min >= 0 || h->arg > static_cast<std::uint64_t>(-(min + 1))) {
    pos_ = at;
    return simple_error(DecodeErrorKind::Overflow, at);
  }
  return -1 - static_cast<std::int64_t>(h->arg);
}

// Clamps instead of failing: an argument of 2^63 gives INT64_MAX, or INT64_MIN for a negative
// number. So a variant number too large for the type can still be reported as unknown rather than
// as an overflow.
DecodeResult<std::int64_t> Reader::index() {
  if (pos_ < size_ && (p_[pos_] >> 5) > 1) return type_error("integer");
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major == 0) return h->arg > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(h->arg);
  return h->arg > INT64_MAX ? INT64_MIN : -1 - static_cast<std::int64_t>(h->arg);
}

DecodeResult<bool> Reader::boolean() {
  if (pos_ >= size_) return simple_error(DecodeErrorKind::EndOfInput, pos_);
  std::uint8_t b = p_[pos_];
  if (b == 0xF4 || b == 0xF5) {
    ++pos_;
    return b == 0xF5;
  }
  return type_error("boolean");
}

DecodeResult<float> Reader::f32() {
  if (pos_ >= size_) return simple_error(DecodeErrorKind::EndOfInput, pos_);
  if (p_[pos_] != 0xFA) return type_error("single-precision float");
  if (size_ - pos_ < 5) return simple_error(DecodeErrorKind::EndOfInput, size_);
  std::uint32_t bits = 0;
  for (int i = 1; i <= 4; ++i) bits = (bits << 8) | p_[pos_ + i];
  pos_ += 5;
  return std::bit_cast<float>(bits);
}

// The view points into the reader's input and is good only as long as that buffer.
DecodeResult<std::string_view> Reader::text() {
  std::size_t at = pos_;
  if (pos_ < size_ && ((p_[pos_] >> 5) != 3 || (p_[pos_] & 31) == 31)) return type_error("definite-length text");
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  // Compared before the cast, so a huge length is refused instead of being cut down to fit size_t.
  if (h->arg > size_ - pos_) return simple_error(DecodeErrorKind::EndOfInput, size_);
  std::string_view s(reinterpret_cast<const char*>(p_ + pos_), static_cast<std::size_t>(h->arg));
  if (!is_valid_utf8(s)) {
    pos_ = at;
    return simple_error(DecodeErrorKind::Utf8, at);
  }
  pos_ += s.size();
  return s;
}

DecodeResult<ByteView> Reader::bytes() {
  if (pos_ < size_ && ((p_[pos_] >> 5) != 2 || (p_[pos_] & 31) == 31)) return type_error("definite-length byte string");
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->arg > size_ - pos_) return simple_error(DecodeErrorKind::EndOfInput, size_);
  ByteView v(p_ + pos_, static_cast<std::size_t>(h->arg));
  pos_ += v.size();
  return v;
}

DecodeResult<ContainerHead> Reader::array() {
  if (pos_ < size_ && (p_[pos_] >> 5) != 4) return type_error("array");
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->ai == 31) return ContainerHead{false, 0};
  // Every item takes at least one byte: a larger count can only be a truncated input.
  if (h->arg > size_ - pos_) return simple_error(DecodeErrorKind::EndOfInput, size_);
  return ContainerHead{true, h->arg};
}

DecodeResult<ContainerHead> Reader::map() {
  if (pos_ < size_ && (p_[pos_] >> 5) != 5) return type_error("map");
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->ai == 31) return ContainerHead{false, 0};
  // The count is of pairs, at least two bytes each. Halving what is left avoids doubling a count
  // that could overflow.
  if (h->arg > (size_ - pos_) / 2) return simple_error(DecodeErrorKind::EndOfInput, size_);
  return ContainerHead{true, h->arg};
}

// To be called before each item, which the caller must then read or skip: a definite count goes
// down here, not when the item is read. In a definite map one call stands for a key and its value.
// Once it has returned false, further calls do so too and leave pos_ alone.
DecodeResult<bool> Reader::more(ContainerHead& h) {
  if (h.definite) {
    if (h.count == 0) return false;
    --h.count;
    return true;
  }
  if (pos_ >= size_) return simple_error(DecodeErrorKind::EndOfInput, pos_);
  if (p_[pos_] == 0xFF) {
    ++pos_;
    h.definite = true;  // the break is consumed; nothing more follows
    h.count = 0;
    return false;
  }
  return true;
}

DecodeStatus Reader::skip_rest(ContainerHead& h) {
  for (;;) {
    auto m = more(h);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return {};
    auto s = skip();
    if (!s) return s;
  }
}

// Walks one item of any shape without recursion. `cur` is the number of items left at the present
// level: for 83 01 82 02 03 04 it goes from 1 to 3 at the outer array, to 2 after the 01, to 1 + 2
// = 3 at the inner array and down to 0 after the 04. On an error pos_ may be left inside the item.
DecodeStatus Reader::skip() {
  // Definite containers only add to the count of items still to skip at their level, so
  // only indefinite containers (and definite ones opened inside them) need a level of their own.
  constexpr std::uint64_t kIndef = UINT64_MAX;
  constexpr int kMaxDepth = 256;
  std::uint64_t stack[kMaxDepth];
  int depth = 0;
  std::uint64_t cur = 1;
  for (;;) {
    if (cur == 0) {
      if (depth == 0) return {};
      cur = stack[--depth];
      continue;
    }
    // The break that ends a container is taken only here, between the items of an indefinite
    // level. Within a definite level it reaches the switch below and is an error.
    if (cur == kIndef) {
      if (pos_ >= size_) return simple_error(DecodeErrorKind::EndOfInput, pos_);
      if (p_[pos_] == 0xFF) {
        ++pos_;
        cur = stack[--depth];  // an indefinite level always has a parent
        continue;
      }
    }
    auto h = read_head();
    if (!h) return std::unexpected(std::move(h.error()));
    // Counted before its contents are opened, since open() either adds to `cur` or saves it for
    // later.
    if (cur != kIndef) --cur;
    auto open = [&](std::uint64_t n) -> DecodeStatus {
      if (cur != kIndef && n != kIndef) {
        cur += n;
        return {};
      }
      if (depth == kMaxDepth) return simple_error(DecodeErrorKind::Malformed, h->start, "nesting too deep");
      stack[depth++] = cur;
      cur = n;
      return {};
    };
    switch (h->major) {
      case 0:
      case 1:
        break;
      case 2:
      case 3:
        if (h->ai != 31) {
          if (h->arg > size_ - pos_) return simple_error(DecodeErrorKind::EndOfInput, size_);
          pos_ += static_cast<std::size_t>(h->arg);
        } else {
          // An indefinite string is a run of definite chunks of its own major type, up to a break;
          // a chunk can't itself be indefinite.
          for (;;) {
            if (pos_ >= size_) return simple_error(DecodeErrorKind::EndOfInput, pos_);
            if (p_[pos_] == 0xFF) {
              ++pos_;
              break;
            }
            auto c = read_head();
            if (!c) return std::unexpected(std::move(c.error()));
            if (c->major != h->major || c->ai == 31)
              return simple_error(DecodeErrorKind::Malformed, c->start, "bad chunk in an indefinite string");
            if (c->arg > size_ - pos_) return simple_error(DecodeErrorKind::EndOfInput, size_);
            pos_ += static_cast<std::size_t>(c->arg);
          }
        }
        break;
      case 4:
      case 5: {
        if (h->ai == 31) {
          auto s = open(kIndef);
          if (!s) return s;
          break;
        }
        std::uint64_t n = h->arg;
        // Checked before the doubling, which therefore can't overflow. A map with too few bytes
        // for its values may pass here, but the walk then fails when it runs out of input.
        if (n > size_ - pos_) return simple_error(DecodeErrorKind::EndOfInput, size_);
        if (h->major == 5) n *= 2;
        if (n == 0) break;
        auto s = open(n);
        if (!s) return s;
        break;
      }
      case 6: {
        // A tag has exactly one item after it. As that is opened as a count of 1, a break in place
        // of the item is an error even inside an indefinite container.
        auto s = open(1);
        if (!s) return s;
        break;
      }
      case 7:
        if (h->ai == 31) return simple_error(DecodeErrorKind::Malformed, h->start, "unexpected break");
        // The two-byte form is for simple values from 32 up. Floats need no case of their own:
        // read_head has already taken their bytes as the argument.
        if (h->ai == 24 && h->arg < 32) return simple_error(DecodeErrorKind::Malformed, h->start, "bad simple value");
        break;
    }
  }
}

// Takes the array head and the index and leaves the reader at the payload, which is the caller's
// to read. The index's own position is returned too, so that an unknown variant can be reported
// there. An indefinite array is refused even if it holds two items.
DecodeResult<Reader::EnumHead> Reader::enum_head() {
  std::size_t at = pos_;
  auto h = array();
  if (!h) return std::unexpected(std::move(h.error()));
  if (!h->definite || h->count != 2) return message_error(at, kExpectedEnum);
  std::size_t ip = pos_;
  auto i = index();
  if (!i) return std::unexpected(std::move(i.error()));
  return EnumHead{*i, ip};
}

// ---------------------------------------------------------------------------------------
// Positional records

DecodeResult<Positional> Positional::open(Reader& r) {
  auto h = r.array();
  if (!h) return std::unexpected(std::move(h.error()));
  return Positional(r, *h);
}

// Takes one field off the record's count, so it is to be called once per field. `ended_` makes the
// end stick: later calls return false without asking the reader.
DecodeResult<bool> Positional::has() {
  if (ended_) return false;
  auto m = r_->more(head_);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!*m) ended_ = true;
  return *m;
}

DecodeStatus Positional::require(std::string_view name) {
  auto h = has();
  if (!h) return std::unexpected(std::move(h.error()));
  if (!*h) return missing(r_->pos(), index_, name);
  return {};
}

// ---------------------------------------------------------------------------------------

std::string format_code(std::uint32_t code) {
  // Padded to six digits and split after the third: 42 gives "000 042".
  std::string digits = fmt::format("{:06}", code);
  return digits.substr(0, 3) + " " + digits.substr(3);
}

std::string hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string byte_count(std::size_t n) { return fmt::format("<{} bytes>", n); }

}  // namespace tessary::proto
