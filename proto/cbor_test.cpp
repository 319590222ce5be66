/*
 * Checks the CBOR Writer and Reader against hex written out by hand. Encoding checks pass a lambda
 * to written() and compare the bytes it produced. Decoding checks wrap a buffer in a Reader and
 * call typed reads in wire order, since every successful read moves the position on to the next
 * item. The later tests feed bad or unexpected input to skip(), the typed reads, enum heads and
 * positional records, and compare the error's kind, text or position.
 */
#include "proto/cbor.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

using testing::concat;
using testing::hex_bytes;

// The Writer appends to the local buffer, so the result holds exactly the items that fn wrote, in
// call order.
Bytes written(auto&& fn) {
  Bytes out;
  Writer w(out);
  fn(w);
  return out;
}

// RFC 8949 Appendix A: integers, in the shortest form both ways.
TEST(Cbor, AppendixAIntegers) {
  struct Case {
    std::int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},          {1, "01"},           {10, "0a"},           {23, "17"},
      {24, "1818"},       {25, "1819"},        {100, "1864"},        {1000, "1903e8"},
      {1000000, "1a000f4240"}, {1000000000000, "1b000000e8d4a51000"}, {-1, "20"}, {-10, "29"},
      {-100, "3863"},     {-1000, "3903e7"},
  };
  // Each case runs in both directions. 1000 is 0x3e8, too big for one byte, so it takes head 19
  // and two bytes. A negative n is stored as -1 - n, so -1000 becomes 999, or 0x3e7, under head
  // 39.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(written([&](Writer& w) { w.sint(c.v); }), hex_bytes(c.hex));
    Bytes b = hex_bytes(c.hex);
    Reader r(b);
    // The full range is passed so that the range check can't reject a case; narrower limits are
    // tested further down.
    auto v = r.sint(INT64_MIN, INT64_MAX);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, c.v);
    EXPECT_TRUE(r.at_end());
  }
  // This value is beyond what the signed table can hold, so it is checked on its own through
  // uint() and u64().
  EXPECT_EQ(written([](Writer& w) { w.uint(UINT64_MAX); }), hex_bytes("1bffffffffffffffff"));
  Bytes max = hex_bytes("1bffffffffffffffff");
  Reader r(max);
  EXPECT_EQ(*r.u64(), UINT64_MAX);
}

TEST(Cbor, AppendixAOtherPrimitives) {
  EXPECT_EQ(written([](Writer& w) { w.f32(100000.0f); }), hex_bytes("fa47c35000"));
  EXPECT_EQ(written([](Writer& w) { w.f32(3.4028234663852886e+38f); }), hex_bytes("fa7f7fffff"));
  EXPECT_EQ(written([](Writer& w) { w.f32(std::numeric_limits<float>::infinity()); }), hex_bytes("fa7f800000"));
  EXPECT_EQ(written([](Writer& w) { w.boolean(false); w.boolean(true); w.null(); }), hex_bytes("f4f5f6"));
  EXPECT_EQ(written([](Writer& w) { w.text(""); w.text("a"); w.text("IETF"); w.text("\"\\"); }),
            hex_bytes("60 6161 6449455446 62225c"));
  // A text head counts UTF-8 bytes, not characters: the first string is one character in two bytes
  // (head 62), the second one character in three (head 63).
  EXPECT_EQ(written([](Writer& w) { w.text("\u00fc"); w.text("\u6c34"); }), hex_bytes("62c3bc 63e6b0b4"));
  Bytes four = {1, 2, 3, 4};
  EXPECT_EQ(written([&](Writer& w) { w.bytes({}); w.bytes(four); }), hex_bytes("40 4401020304"));
  // array() writes only a head, and nothing closes the array afterwards, so the caller must write
  // exactly as many items as it announced. A nested array counts as one item of its parent: the
  // outer 83 covers 01, 82 02 03 and 82 04 05.
  EXPECT_EQ(written([](Writer& w) {
              w.array(3);
              w.uint(1);
              w.array(2);
              w.uint(2);
              w.uint(3);
              w.array(2);
              w.uint(4);
              w.uint(5);
            }),
            hex_bytes("8301820203820405"));
  // A one-byte head holds values up to 23, so the count 25 needs 98 19. The last two elements grow
  // for the same reason, to 18 18 and 18 19.
  EXPECT_EQ(written([](Writer& w) {
              w.array(25);
              for (int i = 1; i <= 25; ++i) w.uint(i);
            }),
            hex_bytes("98190102030405060708090a0b0c0d0e0f101112131415161718181819"));
  // map() counts pairs, so a count of 2 is followed by four items.
  EXPECT_EQ(written([](Writer& w) { w.map(2); w.uint(1); w.uint(2); w.uint(3); w.uint(4); }), hex_bytes("a201020304"));

  // Six items lie back to back in one buffer, so the reads below must keep this order.
  Bytes in = hex_bytes("fa47c35000 fa7fc00000 f5 6449455446 63e6b0b4 4401020304");
  Reader r(in);
  EXPECT_EQ(*r.f32(), 100000.0f);
  // NaN compares unequal even to itself, so equality can't be used here.
  EXPECT_TRUE(std::isnan(*r.f32()));
  EXPECT_EQ(*r.boolean(), true);
  EXPECT_EQ(*r.text(), "IETF");
  EXPECT_EQ(*r.text(), "\u6c34");
  auto b = r.bytes();
  EXPECT_EQ(Bytes(b->begin(), b->end()), four);
  EXPECT_TRUE(r.at_end());
}

// skip() must consume exactly one item of every well-formed kind, tags, simple values,
// half and double floats and indefinite containers and strings included.
TEST(Cbor, SkipsEveryAppendixAItem) {
  const char* items[] = {
      "00", "1bffffffffffffffff", "c249010000000000000000", "3bffffffffffffffff", "f90000", "f97bff",
      "fb3ff199999999999a", "fa7f800000", "f0", "f7", "f8ff", "c074323031332d30332d32315432303a30343a30305a",
      "c11a514b67b0", "d74401020304", "d818456449455446", "d82076687474703a2f2f7777772e6578616d706c652e636f6d",
      "40", "4401020304", "60", "63e6b0b4", "80", "8301820203820405",
      "98190102030405060708090a0b0c0d0e0f101112131415161718181819", "a0", "a201020304",
      "a26161016162820203", "5f42010243030405ff", "7f657374726561646d696e67ff", "9fff",
      "9f018202039f0405ffff", "9f01820203820405ff", "83018202039f0405ff", "83019f0203ff820405",
      "bf61610161629f0203ffff", "826161bf61626163ff", "bf6346756ef563416d7421ff",
  };
  for (const char* h : items) {
    SCOPED_TRACE(h);
    // The extra 07 is a marker item: skip() has to stop right in front of it, which is position
    // size - 1. Stopping early or running on into the marker both give another position.
    Bytes b = concat({hex_bytes(h), hex_bytes("07")});
    Reader r(b);
    auto s = r.skip();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(r.pos(), b.size() - 1);
  }
}

TEST(Cbor, SkipRefusesMalformedInput) {
  // EndOfInput means that the bytes were acceptable so far but ran out, while Malformed means that
  // more bytes wouldn't help. The nesting case is Malformed because of a depth limit of the
  // reader. Huge announced lengths and counts end as EndOfInput too.
  struct Case {
    Bytes in;
    DecodeErrorKind kind;
  } cases[] = {
      {hex_bytes("19 01"), DecodeErrorKind::EndOfInput},         // truncated argument
      {hex_bytes("83 01 02"), DecodeErrorKind::EndOfInput},      // array ends early
      {hex_bytes("9f 01"), DecodeErrorKind::EndOfInput},         // no break
      {hex_bytes("1c"), DecodeErrorKind::Malformed},             // reserved additional information
      {hex_bytes("ff"), DecodeErrorKind::Malformed},             // stray break
      {hex_bytes("1f"), DecodeErrorKind::Malformed},             // indefinite integer
      {hex_bytes("5f 61 00 ff"), DecodeErrorKind::Malformed},    // text chunk in a byte string
      {hex_bytes("f8 10"), DecodeErrorKind::Malformed},          // two-byte simple value below 32
      {hex_bytes("5a ff ff ff ff 00"), DecodeErrorKind::EndOfInput},
      {hex_bytes("9b ff ff ff ff ff ff ff ff"), DecodeErrorKind::EndOfInput},  // absurd count
      {Bytes(300, 0x9f), DecodeErrorKind::Malformed},            // nesting too deep
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    auto s = r.skip();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind) << s.error().to_string();
  }
  // Definite nesting needs no stack: a deep one is fine.
  Bytes deep(100000, 0x81);
  // Each 81 is one item that asks for one more, so the number of items still owed stays at 1 until
  // this final 00 settles it.
  deep.push_back(0x00);
  Reader r(deep);
  EXPECT_TRUE(r.skip());
  EXPECT_TRUE(r.at_end());
}

// Reduces a result of whatever value type to its error, so that one table can hold reads of
// different types. An empty optional means that the read succeeded, which the test counts as a
// failure.
template <class R>
std::optional<DecodeError> err(R&& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(Cbor, TypedReadsFailWithTheirKind) {
  using K = DecodeErrorKind;
  // Overflow is for an integer outside the requested range, Type for an item of another sort. So
  // 19 80 00, which is 32768, overflows int16, and 3a 80 00 00 00, which is -2147483649, overflows
  // int32, but a negative number read as unsigned is a Type error. Floats of other widths and
  // indefinite strings are refused here although skip() accepts them.
  struct Case {
    const char* hex;
    std::function<std::optional<DecodeError>(Reader&)> read;
    DecodeErrorKind kind;
  } cases[] = {
      {"19 01 00", [](Reader& r) { return err(r.u8()); }, K::Overflow},
      {"1a 00 01 00 00", [](Reader& r) { return err(r.u16()); }, K::Overflow},
      {"1b 00 00 00 01 00 00 00 00", [](Reader& r) { return err(r.u32()); }, K::Overflow},
      {"20", [](Reader& r) { return err(r.u32()); }, K::Type},
      {"19 80 00", [](Reader& r) { return err(r.sint(INT16_MIN, INT16_MAX)); }, K::Overflow},
      {"3a 80 00 00 00", [](Reader& r) { return err(r.sint(INT32_MIN, INT32_MAX)); }, K::Overflow},
      {"01", [](Reader& r) { return err(r.boolean()); }, K::Type},
      {"f7", [](Reader& r) { return err(r.boolean()); }, K::Type},
      {"f9 3c 00", [](Reader& r) { return err(r.f32()); }, K::Type},
      {"fb 3f f1 99 99 99 99 99 9a", [](Reader& r) { return err(r.f32()); }, K::Type},
      {"fa 00 00", [](Reader& r) { return err(r.f32()); }, K::EndOfInput},
      {"7f 61 61 ff", [](Reader& r) { return err(r.text()); }, K::Type},
      {"5f 41 61 ff", [](Reader& r) { return err(r.bytes()); }, K::Type},
      {"62 c3 28", [](Reader& r) { return err(r.text()); }, K::Utf8},
      {"63 61 62", [](Reader& r) { return err(r.text()); }, K::EndOfInput},
      {"", [](Reader& r) { return err(r.array()); }, K::EndOfInput},
      {"a0", [](Reader& r) { return err(r.array()); }, K::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = hex_bytes(c.hex);
    Reader r(b);
    auto e = c.read(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, c.kind) << e->to_string();
  }
  // A value that fits is read from any head width.
  Bytes wide = hex_bytes("1b 00 00 00 00 00 00 00 ff  39 7f ff");
  Reader r(wide);
  EXPECT_EQ(*r.u8(), 255);
  // 39 7f ff stands for -1 - 32767 = -32768, so the lower limit itself is allowed.
  EXPECT_EQ(*r.sint(INT16_MIN, INT16_MAX), -32768);
}

TEST(Cbor, EnumHeadsAndUnknownVariants) {
  // An enum is an array of exactly two items, the index and the payload. The indefinite form below
  // also holds two items, yet it is refused with the same text, because the count has to be in the
  // head.
  Bytes three = hex_bytes("83 02 80 00");
  Reader r3(three);
  auto e3 = r3.enum_head();
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().to_string(), "expected enum (2-element array)");
  Bytes indef = hex_bytes("9f 02 80 ff");
  Reader ri(indef);
  EXPECT_EQ(ri.enum_head().error().to_string(), "expected enum (2-element array)");
  Bytes neg = hex_bytes("82 20 80");
  Reader rn(neg);
  auto en = rn.enum_head();
  ASSERT_TRUE(en);
  // A negative index is not an error at this level; it is handed on for the caller to judge. The
  // position is that of the index itself, one byte after the array head.
  EXPECT_EQ(en->index, -1);
  EXPECT_EQ(en->pos, 1u);

  // The position follows the width of the array head: 1 after 82, 2 after 98 02. A map has no
  // variant index, hence no position.
  EXPECT_EQ(variant_index_position(hex_bytes("82 07 80")), 1u);
  EXPECT_EQ(variant_index_position(hex_bytes("98 02 07 80")), 2u);
  EXPECT_EQ(variant_index_position(hex_bytes("a1 00 00")), std::nullopt);
  EXPECT_EQ(read_variant_index(hex_bytes("82 19 01 00 80")), 256);

  DecodeError e = unknown_variant(7, 9).error();
  // The kind changes to Message, so code that skips unknown variants by their kind no longer
  // matches this error. Errors of other kinds pass through unchanged, as the last check shows.
  DecodeError f = forbid_unknown_variant(e);
  EXPECT_EQ(f.kind, DecodeErrorKind::Message);
  EXPECT_EQ(f.to_string(),
            "unknown variant 9 at byte 7: an unknown variant where the protocol doesn't allow skipping "
            "(see tessary_proto::cbor)");
  DecodeError other = missing(3, 1, "T::f").error();
  EXPECT_EQ(forbid_unknown_variant(other).to_string(), other.to_string());
}

TEST(Cbor, PositionalRecordsSkipExtraItemsAndNameMissingFields) {
  // The return type is spelled out because the lambda returns both errors and a pair. Each field
  // goes through require(), the read and then done(), in wire order, and finish() comes last to
  // consume extra items and the end of an indefinite array; without it the at_end() check would
  // fail on them.
  auto read_pair = [](const Bytes& b) -> DecodeResult<std::pair<std::uint32_t, bool>> {
    Reader r(b);
    PROTO_TRY(rec, Positional::open(r));
    PROTO_CHECK(rec.require("Pair::n"));
    PROTO_TRY(n, r.u32());
    rec.done();
    PROTO_CHECK(rec.require("Pair::flag"));
    PROTO_TRY(f, r.boolean());
    rec.done();
    PROTO_CHECK(rec.finish());
    if (!r.at_end()) return message_error(r.pos(), "trailing");
    return std::pair{n, f};
  };
  EXPECT_EQ(*read_pair(hex_bytes("82 05 f5")), std::pair(5u, true));
  // The two extra items are a map holding an empty indefinite array and a three-item array; each
  // is skipped whole.
  EXPECT_EQ(*read_pair(hex_bytes("84 05 f5 a1 00 9f ff 83 01 02 03")), std::pair(5u, true));
  EXPECT_EQ(*read_pair(hex_bytes("9f 05 f4 ff")), std::pair(5u, false));
  EXPECT_EQ(*read_pair(hex_bytes("9f 05 f4 01 02 ff")), std::pair(5u, false));
  auto m = read_pair(hex_bytes("81 05"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, DecodeErrorKind::MissingValue);
  // Fields count from 0, so the missing flag is field 1.
  EXPECT_EQ(m.error().field, 1u);
  EXPECT_EQ(m.error().to_string(), "missing value: Pair::flag");
  // With an indefinite array the reader can't know that no item follows until it sees the break,
  // so running out is EndOfInput and not MissingValue.
  EXPECT_EQ(read_pair(hex_bytes("9f 05")).error().kind, DecodeErrorKind::EndOfInput);
}

TEST(Cbor, FormatCode) {
  // Short codes are padded with zeros to six digits and split after the third. Further digits stay
  // in the second group.
  EXPECT_EQ(format_code(7), "000 007");
  EXPECT_EQ(format_code(12345), "012 345");
  EXPECT_EQ(format_code(123456), "123 456");
  EXPECT_EQ(format_code(1234567), "123 4567");
}

}  // namespace
}  // namespace tessary::proto
