/*
 * Checks the exact bytes and text of QualitySettings, then the CBOR form of direct-path offers,
 * socket addresses and optional text. Small helpers turn hex into values and values into bytes, so
 * most cases are one line of input beside the expected result. The error tables also fix which
 * error is reported, down to the field name, byte offset or message text. Several cases carry
 * extra elements or unknown numbers to hold the readers to accepting data from newer peers.
 */
#include "proto/addr.h"
#include "proto/quality.h"

#include <gtest/gtest.h>

#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

using testing::concat;
using testing::hex_bytes;

Bytes cbor_of(const QualitySettings& q) {
  Bytes out;
  Writer w(out);
  encode_quality_settings(w, q);
  return out;
}

// The end-of-input check applies to successful reads, because a failed one may stop anywhere. The
// bytes stay in a local for as long as the reader works on them.
DecodeResult<QualitySettings> quality_from(const char* hex) {
  Bytes b = hex_bytes(hex);
  Reader r(b);
  auto q = decode_quality_settings(r);
  if (q) {
    EXPECT_TRUE(r.at_end()) << hex;
  }
  return q;
}

// In the first example 85 opens an array of five, 18 1E is 30, 19 1F 40 is 8000, 00 is no size
// cap, F5 is true and the last 00 is H264. Latency is left out; Clarity in the second example
// raises the head to 86 and adds a final 01.
TEST(QualityCbor, Forms) {
  EXPECT_EQ(cbor_of(QualitySettings{30, 8000, 0, true, Codec::H264, VideoPriority::Latency}),
            hex_bytes("85 18 1E 19 1F 40 00 F5 00"));
  EXPECT_EQ(cbor_of(QualitySettings{60, 100000, 1080, false, Codec::AV1, VideoPriority::Clarity}),
            hex_bytes("86 18 3C 1A 00 01 86 A0 19 04 38 F4 02 01"));
  EXPECT_EQ(*quality_from("85 18 1E 19 1F 40 00 F5 00"), (QualitySettings{30, 8000, 0, true, Codec::H264, VideoPriority::Latency}));

  // [30, 8000, 1080, false, 7, 9, "extra"]: unknown values kept and written back.
  auto q = quality_from("87 18 1E 19 1F 40 19 04 38 F4 07 09 65 65 78 74 72 61");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->codec.known());
  EXPECT_EQ(q->codec.value, 7u);
  EXPECT_EQ(q->priority.value, 9u);
  // The seventh element is dropped while the unknown 7 and 9 stay, so the array head goes from 87
  // to 86.
  EXPECT_EQ(cbor_of(*q), hex_bytes("86 18 1E 19 1F 40 19 04 38 F4 07 09"));
  // The same six values in an indefinite-length array, opened by 9F and closed by FF, must read
  // alike.
  EXPECT_EQ(*quality_from("9F 18 1E 19 1F 40 19 04 38 F4 07 09 FF"), *q);
}

// The overflow rows hold 256 for the 8-bit fps and 65536 for the 16-bit size cap. The type rows
// put the integer 1 where a boolean belongs and null where the priority belongs. A head of 84 ends
// the record before the codec, which is field 4 counted from zero.
TEST(QualityCbor, Errors) {
  struct Case {
    const char* hex;
    DecodeErrorKind kind;
    std::uint32_t field;
    std::string_view name;
  } cases[] = {
      {"84 18 1E 19 1F 40 00 F5", DecodeErrorKind::MissingValue, 4, "QualitySettings::codec"},
      {"80", DecodeErrorKind::MissingValue, 0, "QualitySettings::fps"},
      {"85 19 01 00 19 1F 40 00 F5 00", DecodeErrorKind::Overflow, 0, {}},
      {"85 18 1E 19 1F 40 00 01 00", DecodeErrorKind::Type, 0, {}},
      {"86 18 1E 19 1F 40 00 F5 00 F6", DecodeErrorKind::Type, 0, {}},
      {"85 18 1E 19 1F 40 1A 00 01 00 00 F5 00", DecodeErrorKind::Overflow, 0, {}},
  };
  for (const auto& c : cases) {
    auto q = quality_from(c.hex);
    ASSERT_FALSE(q) << c.hex;
    EXPECT_EQ(q.error().kind, c.kind) << c.hex << ": " << q.error().to_string();
    // Field and name are filled in for the missing-value rows alone; the other rows hold
    // placeholders that must not be compared.
    if (c.kind == DecodeErrorKind::MissingValue) {
      EXPECT_EQ(q.error().field, c.field);
      EXPECT_EQ(q.error().name, c.name);
    }
  }
}

TEST(QualityJson, WriterAndReader) {
  QualitySettings q{30, 8000, 0, true, Codec::H265, VideoPriority::Latency};
  EXPECT_EQ(write_quality_json(q),
            R"({"fps":30,"bitrateKbps":8000,"maxShort":0,"adaptive":true,"codec":"h265","priority":"latency"})");
  // Values without a name are written as numbers, and an fps of 1 or a bitrate of 2 goes out
  // without being clamped.
  EXPECT_EQ(write_quality_json(QualitySettings{1, 2, 3, false, Codec(7), VideoPriority(9)}),
            R"({"fps":1,"bitrateKbps":2,"maxShort":3,"adaptive":false,"codec":7,"priority":9})");

  // Covers several reader rules at once: keys in another order, a codec given by number, an
  // unknown key with an array value, an fps of 0 kept as it is, and a missing priority read as
  // Latency.
  auto r = read_quality_json(R"({"codec":1,"adaptive":true,"maxShort":0,"bitrateKbps":8000,"fps":0,"other":[1]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (QualitySettings{0, 8000, 0, true, Codec::H265, VideoPriority::Latency}));
  auto u = read_quality_json(R"({"fps":1,"bitrateKbps":2,"maxShort":3,"adaptive":false,"codec":7,"priority":"clarity"})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->codec.value, 7u);
  EXPECT_EQ(write_quality_json(*u).find(R"("codec":7)") != std::string::npos, true);
}

TEST(QualityJson, ReaderErrors) {
  // Holds the first four fields without braces or codec. A row adds its own ending, so the failure
  // comes from what that row appends or leaves out.
  const std::string base = R"("fps":30,"bitrateKbps":8000,"maxShort":0,"adaptive":true)";
  struct Case {
    std::string json;
    JsonErrorKind kind;
    std::string_view mention;
  } cases[] = {
      {"{" + base + R"(,"codec":"H264"})", JsonErrorKind::UnknownVariant, "`h264`, `h265`, `av1`"},
      {"{" + base + R"(,"codec":-1})", JsonErrorKind::InvalidValue, "the name or number of a Codec"},
      {"{" + base + R"(,"codec":4294967296})", JsonErrorKind::InvalidValue, "the name or number of a Codec"},
      {"{" + base + R"(,"codec":1.5})", JsonErrorKind::WrongType, "the name or number of a Codec"},
      {"{" + base + R"(,"codec":0,"priority":true})", JsonErrorKind::WrongType, "the name or number of a VideoPriority"},
      {"{" + base + "}", JsonErrorKind::MissingField, "codec"},
      {"{" + base + R"(,"codec":0,"fps":1})", JsonErrorKind::DuplicateField, "fps"},
      {R"({"fps":256,"bitrateKbps":8000,"maxShort":0,"adaptive":true,"codec":0})", JsonErrorKind::InvalidValue, "u8"},
      {R"({"fps":30,"bitrateKbps":8000,"maxShort":0,"adaptive":1,"codec":0})", JsonErrorKind::WrongType, "boolean"},
      {"{" + base + R"(,"codec":"av1","priority":null})", JsonErrorKind::WrongType, "VideoPriority"},
      {R"("30,8000,0,true,0")", JsonErrorKind::WrongType, "QualitySettings"},
      // The positional form: five or six elements, read by the same rules.
      {"[60,8000,720,false]", JsonErrorKind::InvalidLength, "5 or 6"},
      {R"([60,8000,720,false,"h265","clarity",0])", JsonErrorKind::InvalidLength, "5 or 6"},
      {"[]", JsonErrorKind::InvalidLength, "5 or 6"},
      {R"([60,8000,720,false,"h265",null])", JsonErrorKind::WrongType, "VideoPriority"},
      {R"([60.0,8000,720,false,"h265"])", JsonErrorKind::WrongType, "u8"},
      {R"([60,8000,-1,false,"h265"])", JsonErrorKind::InvalidValue, "u16"},
  };
  for (const auto& c : cases) {
    auto r = read_quality_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind, c.kind) << c.json << ": " << r.error().message;
    // Looks for a fragment that names the offending field or expected type, leaving the rest of
    // the wording free to change.
    EXPECT_NE(r.error().message.find(c.mention), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(*read_quality_json(R"([60,8000,720,false,"h265","clarity"])"),
            (QualitySettings{60, 8000, 720, false, Codec::H265, VideoPriority::Clarity}));
  EXPECT_EQ(*read_quality_json(R"([60,8000,720,false,9])"),
            (QualitySettings{60, 8000, 720, false, Codec(9), VideoPriority::Latency}));
  auto null = parse_json("null");
  // The star unwraps the expected; what is compared with nullopt is the optional inside it.
  EXPECT_EQ(*read_optional_quality(*null), std::nullopt);
  EXPECT_EQ(quality_field_index("bitrateKbps"), 1);
  // Key lookup is case-sensitive, and 6 means no such field.
  EXPECT_EQ(quality_field_index("BitrateKbps"), 6);
}

// Direct-path offers and socket addresses.
std::array<std::uint8_t, 32> digest() {
  // Left uninitialised because the loop sets all 32 bytes. They differ from one another, so a
  // shifted or reordered digest would show.
  std::array<std::uint8_t, 32> d;
  for (int i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

TEST(DirectOfferWire, ByteExamples) {
  // Gives each encoding a fresh buffer, so one example's bytes cannot run into the next.
  auto enc = [](auto&& fn) {
    Bytes out;
    Writer w(out);
    fn(w);
    return out;
  };
  auto d = digest();
  Bytes dg(d.begin(), d.end());
  // In the expected bytes 81 is a list of one address, 82 00 selects IPv4, 44 starts the 4 address
  // bytes, 19 C3 50 is port 50000 and 58 20 starts the 32-byte digest.
  DirectOffer o{3, {SocketAddr{IpAddr::v4(192, 168, 1, 20), 50000}}, digest()};
  Bytes b = enc([&](Writer& w) { encode_direct_offer(w, o); });
  EXPECT_EQ(b, concat({hex_bytes("83 03 81 82 00 82 44 C0 A8 01 14 19 C3 50 58 20"), dg}));
  Reader r(b);
  EXPECT_EQ(*decode_direct_offer(r), o);

  DirectOffer empty{0, {}, digest()};
  EXPECT_EQ(enc([&](Writer& w) { encode_direct_offer(w, empty); }), concat({hex_bytes("83 00 80 58 20"), dg}));

  // This is ::1. Variant 1 selects IPv6, and 50 starts its 16 address bytes.
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  EXPECT_EQ(enc([&](Writer& w) { encode_socket_addr(w, SocketAddr{IpAddr::v6_of(v6), 8}); }),
            hex_bytes("82 01 82 50 00000000000000000000000000000001 08"));
  // These ports sit where CBOR integers change length: 24 is the first to need an extra byte, 255
  // the last to fit in one, and 256 needs two.
  for (auto [port, hex] : {std::pair{24, "18 18"}, {255, "18 FF"}, {256, "19 01 00"}}) {
    Bytes a = enc([&](Writer& w) { encode_socket_addr(w, SocketAddr{IpAddr::v4(1, 2, 3, 4), std::uint16_t(port)}); });
    // Skips the 8 bytes before the port: 82 00 82 44 and the four address bytes.
    EXPECT_EQ(Bytes(a.begin() + 8, a.end()), hex_bytes(hex));
  }
}

// Digest lengths 31 and 33 sit either side of the required 32, and one row puts 16 address bytes
// in an IPv4 variant. Some inputs stop before the digest because decoding must already have failed
// by then. The last row holds 2^32, one more than 32 bits can carry.
TEST(DirectOfferWire, ReaderErrors) {
  auto d = digest();
  Bytes dg(d.begin(), d.end());
  struct Case {
    Bytes in;
    std::string text;
  } cases[] = {
      {concat({hex_bytes("83 03 80 58 1F"), Bytes(31, 0)}), "byte slice length does not match expected array length"},
      {concat({hex_bytes("83 03 80 58 21"), Bytes(33, 0)}), "byte slice length does not match expected array length"},
      {concat({hex_bytes("83 03 81 82 00 82 50"), Bytes(16, 0), hex_bytes("01 58 20"), dg}),
       "byte slice length does not match expected array length"},
      {hex_bytes("82 03 80"), "missing value: DirectOffer::cert"},
      {hex_bytes("83 03 81 82 00 81 44 01 02 03 04 58 20"), "missing value: SocketAddrV4::port"},
      {hex_bytes("83 03 81 83 00 82 44 01 02 03 04 01 00 58 20"), "expected enum (2-element array)"},
      {concat({hex_bytes("83 03 81 82 02 82 44 0A 00 00 01 18 50 58 20"), dg}), "unknown variant 2 at byte 4"},
      {hex_bytes("83 1B 00 00 00 01 00 00 00 00 80"), "integer out of range at byte 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    auto o = decode_direct_offer(r);
    ASSERT_FALSE(o) << c.text;
    // Compares the complete message, including offsets: the unknown variant 2 is the fifth byte,
    // hence byte 4.
    EXPECT_EQ(o.error().to_string(), c.text);
  }
  // Extra data sits at two depths: the text "extra" after the port, and an empty map after the
  // digest. Both must be skipped, and the closing FF consumed.
  Bytes extra = concat({hex_bytes("9F 03 81 82 00 83 44 0A 00 00 01 18 50 65 65 78 74 72 61 58 20"), dg,
                        hex_bytes("A0 FF")});
  Reader r(extra);
  auto o = decode_direct_offer(r);
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->addrs.at(0), (SocketAddr{IpAddr::v4(10, 0, 0, 1), 80}));
  EXPECT_TRUE(r.at_end());
}

// Null and empty text stay distinct: F6 gives nullopt and 60 gives "". Undefined (F7) and
// indefinite-length text (7F) are refused.
TEST(SharedReaders, OptionalText) {
  Bytes b = hex_bytes("F6 61 61 60 F7 7F 61 61 FF");
  Reader r(b);
  EXPECT_EQ(*decode_optional_text(r), std::nullopt);
  EXPECT_EQ(*decode_optional_text(r), "a");
  EXPECT_EQ(*decode_optional_text(r), "");
  EXPECT_EQ(decode_optional_text(r).error().kind, DecodeErrorKind::Type);
  // Moves to the 7F at offset 5 explicitly, so the last check does not depend on where the failed
  // read left the reader.
  r.seek(5);
  EXPECT_EQ(decode_optional_text(r).error().kind, DecodeErrorKind::Type);
}

}  // namespace
}  // namespace tessary::proto
