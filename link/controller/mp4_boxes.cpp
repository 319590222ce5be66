/*
 * Serialises boxes by appending to the caller's vector, so what it already holds stays and
 * positions are offsets from its start. A box's size is unknown until its content is written, so
 * opening one reserves four zero bytes and closing it patches them; a child must be closed before
 * its parent. The header and the fragments must agree on track id 1 and on the 90000 timescale.
 * Each fragment is a moof, then an mdat header, then the sample bytes in the order of the moof's
 * rows.
 */
#include "link/controller/mp4_boxes.h"

#include <cstddef>
#include <string_view>

namespace tessary::link::mp4 {
namespace {

// Big-endian bytes and boxes, built in one buffer: a box is opened with its type, filled, and
// closed, which writes its size.
class BoxBuilder {
 public:
  explicit BoxBuilder(std::vector<std::uint8_t>& out) : b_(out) {}

  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(std::span<const std::uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void text(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void zeros(std::size_t n) { b_.insert(b_.end(), n, 0); }

  // Returns an offset, not a pointer, because the vector may reallocate while the box fills. The
  // type must be exactly four characters.
  std::size_t open(std::string_view type) {
    std::size_t at = b_.size();
    u32(0);
    text(type);
    return at;
  }
  std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    std::size_t at = open(type);
    u32((std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
    return at;
  }
  // The size includes the header: four bytes of content give 12.
  void close(std::size_t at) { put32(at, static_cast<std::uint32_t>(b_.size() - at)); }
  void put32(std::size_t at, std::uint32_t v) {
    b_[at] = static_cast<std::uint8_t>(v >> 24);
    b_[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b_[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b_[at + 3] = static_cast<std::uint8_t>(v);
  }
  std::size_t size() const { return b_.size(); }

 private:
  std::vector<std::uint8_t>& b_;
};

// The identity transform: 0x00010000 is 1.0 in 16.16 fixed point, and the last entry is 1.0 in
// 2.30.
void matrix(BoxBuilder& b) {
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) b.u32(v);
}

// Both parameter sets come without start codes, so profile, compatibility and level are SPS bytes
// 1 to 3, after the NAL header. A shorter SPS falls back to 100, 0 and 40.
void write_avcc(BoxBuilder& b, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  auto box = b.open("avcC");
  std::uint8_t profile = sps.size() >= 2 ? sps[1] : 100;
  b.u8(1);
  b.u8(profile);
  b.u8(sps.size() >= 3 ? sps[2] : 0);
  b.u8(sps.size() >= 4 ? sps[3] : 40);
  // The low two bits hold the NAL length size minus one, so samples must carry 4-byte length
  // prefixes. The next byte's low five bits count one SPS.
  b.u8(0xFF);
  b.u8(0xE1);
  b.u16(static_cast<std::uint16_t>(sps.size()));
  b.bytes(sps);
  b.u8(1);
  b.u16(static_cast<std::uint16_t>(pps.size()));
  b.bytes(pps);
  // These profiles append chroma format 1 (4:2:0), 8-bit luma, 8-bit chroma and a count of zero
  // SPS extensions.
  if (sps.size() >= 2 && (profile == 100 || profile == 110 || profile == 122 || profile == 144)) {
    b.u8(0xFD);
    b.u8(0xF8);
    b.u8(0xF8);
    b.u8(0x00);
  }
  b.close(box);
}

}  // namespace

void write_header(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                  std::uint16_t width, std::uint16_t height) {
  BoxBuilder b(out);
  auto ftyp = b.open("ftyp");
  b.text("isom");
  b.u32(512);
  b.text("isomiso6avc1mp41");
  b.close(ftyp);

  auto moov = b.open("moov");
  auto mvhd = b.open_full("mvhd", 0, 0);
  b.u32(0);
  b.u32(0);
  b.u32(1000);
  b.u32(0);
  b.u32(0x00010000);
  b.u16(0x0100);
  b.zeros(10);
  matrix(b);
  b.zeros(24);
  b.u32(2);
  b.close(mvhd);

  auto trak = b.open("trak");
  auto tkhd = b.open_full("tkhd", 0, 3);
  b.u32(0);
  b.u32(0);
  b.u32(1);
  b.zeros(4);
  b.u32(0);
  b.zeros(8);
  b.u16(0);
  b.u16(0);
  b.u16(0);
  b.zeros(2);
  matrix(b);
  // Track dimensions are 16.16 fixed point: a width of 1920 is stored as 0x07800000.
  b.u32(std::uint32_t{width} << 16);
  b.u32(std::uint32_t{height} << 16);
  b.close(tkhd);

  auto mdia = b.open("mdia");
  auto mdhd = b.open_full("mdhd", 0, 0);
  b.u32(0);
  b.u32(0);
  b.u32(90000);
  b.u32(0);
  // The language "und", packed as three 5-bit letters: 21, 14 and 4.
  b.u16(0x55C4);
  b.u16(0);
  b.close(mdhd);
  auto hdlr = b.open_full("hdlr", 0, 0);
  b.u32(0);
  b.text("vide");
  b.zeros(12);
  b.text("Corvantis");
  b.u8(0);
  b.close(hdlr);

  auto minf = b.open("minf");
  auto vmhd = b.open_full("vmhd", 0, 1);
  b.zeros(8);
  b.close(vmhd);
  auto dinf = b.open("dinf");
  auto dref = b.open_full("dref", 0, 0);
  b.u32(1);
  // Flag 1 says the media is in this same file, so no location string follows.
  b.close(b.open_full("url ", 0, 1));
  b.close(dref);
  b.close(dinf);

  auto stbl = b.open("stbl");
  auto stsd = b.open_full("stsd", 0, 0);
  b.u32(1);
  auto avc1 = b.open("avc1");
  b.zeros(6);
  b.u16(1);
  b.zeros(16);
  b.u16(width);
  b.u16(height);
  b.u32(0x00480000);
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);
  // The name field is 32 bytes in all: this length, 15 characters and 16 zeros. A new text must
  // change all three.
  b.u8(15);
  b.text("Corvantis H.264");
  b.zeros(16);
  b.u16(0x0018);
  b.u16(0xFFFF);
  write_avcc(b, sps, pps);
  b.close(avc1);
  b.close(stsd);
  // The sample tables must be present but stay empty, since the fragments describe the samples.
  for (std::string_view t : {"stts", "stsc"}) {
    auto x = b.open_full(t, 0, 0);
    b.u32(0);
    b.close(x);
  }
  auto stsz = b.open_full("stsz", 0, 0);
  b.u32(0);
  b.u32(0);
  b.close(stsz);
  auto stco = b.open_full("stco", 0, 0);
  b.u32(0);
  b.close(stco);
  b.close(stbl);
  b.close(minf);
  b.close(mdia);
  b.close(trak);

  // Announces fragments to players. The defaults can be zero because each trun row gives its own
  // duration, size and flags.
  auto mvex = b.open("mvex");
  auto trex = b.open_full("trex", 0, 0);
  b.u32(1);
  b.u32(1);
  b.u32(0);
  b.u32(0);
  b.u32(0);
  b.close(trex);
  b.close(mvex);
  b.close(moov);
}

void write_moof(std::vector<std::uint8_t>& out, std::uint32_t sequence, std::uint64_t base_decode_time,
                std::span<const SampleEntry> samples) {
  BoxBuilder b(out);
  auto moof = b.open("moof");
  auto mfhd = b.open_full("mfhd", 0, 0);
  b.u32(sequence);
  b.close(mfhd);
  auto traf = b.open("traf");
  // This flag makes data offsets count from the first byte of the moof.
  auto tfhd = b.open_full("tfhd", 0, 0x020000);
  b.u32(1);
  b.close(tfhd);
  // Version 1 gives a 64-bit time; 32 bits at 90 kHz would wrap after about 13 hours.
  auto tfdt = b.open_full("tfdt", 1, 0);
  b.u64(base_decode_time);
  b.close(tfdt);
  // The flags promise a data offset, then duration, size and flags per sample, so the writes below
  // must keep that order.
  auto trun = b.open_full("trun", 0, 0x000701);
  b.u32(static_cast<std::uint32_t>(samples.size()));
  std::size_t offset_at = b.size();
  b.u32(0);
  for (const auto& s : samples) {
    b.u32(s.duration);
    b.u32(s.size);
    b.u32(s.flags);
  }
  b.close(trun);
  b.close(traf);
  b.close(moof);
  // Known only once the moof is complete; 8 is the mdat header. One sample makes a 100-byte moof
  // and an offset of 108.
  b.put32(offset_at, static_cast<std::uint32_t>(b.size() - moof + 8));
}


void write_mdat_header(std::vector<std::uint8_t>& out, std::uint64_t data_bytes) {
  BoxBuilder b(out);
  // The size is 32 bits, so data_bytes may be at most 4294967287.
  b.u32(static_cast<std::uint32_t>(8 + data_bytes));
  b.text("mdat");
}

}  // namespace tessary::link::mp4
