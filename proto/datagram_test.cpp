#include "proto/datagram.h"

#include <gtest/gtest.h>

namespace tessary::proto {
namespace {

using CD = ControllerDatagram;
using HD = HostDatagram;

TEST(ControlDatagrams, ByteFormsAndBack) {
  struct Case {
    std::variant<CD, HD> value;
    Bytes bytes;
  };
  const Case cases[] = {
      {CD{CD::Ping{5}}, {0x82, 0x00, 0x81, 0x05}},
      {CD{CD::Ack{300, 70000}}, {0x82, 0x01, 0x82, 0x19, 0x01, 0x2C, 0x1A, 0x00, 0x01, 0x11, 0x70}},
      {CD{CD::Echo{24}}, {0x82, 0x02, 0x81, 0x18, 0x18}},
      {CD{CD::Ping{1ull << 32}}, {0x82, 0x00, 0x81, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0}},
      {HD{HD::Pong{23}}, {0x82, 0x00, 0x81, 0x17}},
      {HD{HD::Probe{255}}, {0x82, 0x01, 0x81, 0x18, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::visit([&](const auto& v) { encode_datagram(out, v); }, c.value);
    EXPECT_EQ(out, c.bytes);
    if (auto* cd = std::get_if<CD>(&c.value)) {
      EXPECT_EQ(decode_controller_datagram(c.bytes), *cd);
    } else {
      EXPECT_EQ(decode_host_datagram(c.bytes), std::get<HD>(c.value));
    }
  }
}

// A peer's encoder may write integers wider than they need, or the field array with an
// indefinite length: still valid CBOR, and an Ack ignored for that would end the session.
TEST(ControlDatagrams, EveryValidIntegerWidthAndArrayFormDecodes) {
  const std::pair<Bytes, CD> cases[] = {
      {{0x82, 0x00, 0x81, 0x18, 0x05}, CD{CD::Ping{5}}},
      {{0x82, 0x01, 0x82, 0x1A, 0, 0, 1, 0x2C, 0x1B, 0, 0, 0, 0, 0, 1, 0x11, 0x70}, CD{CD::Ack{300, 70000}}},
      {{0x82, 0x01, 0x82, 0x19, 0, 7, 0x19, 0, 9}, CD{CD::Ack{7, 9}}},
      {{0x82, 0x18, 0x02, 0x81, 0x19, 0, 24}, CD{CD::Echo{24}}},
      {{0x82, 0x01, 0x9F, 0x01, 0x02, 0xFF}, CD{CD::Ack{1, 2}}},
  };
  for (const auto& [bytes, value] : cases) EXPECT_EQ(decode_controller_datagram(bytes), value) << hex(bytes);
  EXPECT_EQ(decode_host_datagram(Bytes{0x82, 0x00, 0x81, 0x1A, 0, 0, 0, 23}), HD{HD::Pong{23}});
}

TEST(ControlDatagrams, UnknownVariantsAreTheSkippableErrorOthersArePlainErrors) {
  const Bytes unknown_cd = {0x82, 0x03, 0x81, 0x00};
  const Bytes unknown_hd = {0x82, 0x02, 0x81, 0x00};
  auto a = decode_controller_datagram(unknown_cd);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, DecodeErrorKind::UnknownVariant);
  auto b = decode_host_datagram(unknown_hd);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, DecodeErrorKind::UnknownVariant);

  const Bytes bad[] = {
      {},
      {0x82, 0x00, 0x81},                    // cut short
      {0x82, 0x00, 0x82, 0x05, 0x05},        // a field too many
      {0x82, 0x01, 0x81, 0x05},              // Ack without its arrival time
      {0x82, 0x01, 0x82, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0, 0x00},  // seq beyond u32
      {0x82, 0x00, 0x9F, 0x05, 0x05, 0xFF},  // indefinite field array, a field too many
      {0x82, 0x00, 0x9F, 0xFF},              // indefinite field array, none
      {0x82, 0x00, 0x81, 0x05, 0x00},        // trailing byte
  };
  for (const auto& b : bad) {
    auto d = decode_controller_datagram(b);
    EXPECT_FALSE(d) << hex(b);
    if (!d) {
      EXPECT_NE(d.error().kind, DecodeErrorKind::UnknownVariant) << hex(b);
    }
  }
}

}  // namespace
}  // namespace tessary::proto
