#pragma once
// For tests, benchmarks and fuzzing: H.264 streams made by ffmpeg, cut into access units; and
// a recorded part read back box by box: every box inside its parent, sizes adding up, the
// part's order (ftyp, moov, then moof/mdat pairs), and each fragment's sample table agreeing
// with its mdat.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary::link::testing {

struct AccessUnit {
  std::vector<std::uint8_t> annex_b;
  bool key = false;  // holds an IDR slice
};

// Cuts an Annex B stream at its access unit delimiters (x264 writes them when asked).
inline std::vector<AccessUnit> split_access_units(std::string_view s) {
  auto unit_at = [&](std::size_t i, int type) {
    return s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == type;
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (unit_at(i, 9)) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  std::vector<AccessUnit> aus;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    AccessUnit au;
    au.annex_b.assign(s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t i = starts[k]; i + 4 < end && !au.key; ++i) au.key = unit_at(i, 5);
    aus.push_back(std::move(au));
  }
  return aus;
}

// ffmpeg's test picture as H.264 (libx264, no B-frames, a key frame every `gop` frames, the
// parameter sets repeated at each), written to `out`; its access units, empty on failure.
inline std::vector<AccessUnit> make_h264_stream(const std::filesystem::path& out, int w, int h, int frames, int gop) {
  std::string cmd = "timeout 300 ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                    std::to_string(h) + ":rate=30 -frames:v " + std::to_string(frames) +
                    " -c:v libx264 -preset ultrafast -bf 0 -g " + std::to_string(gop) + " -keyint_min " +
                    std::to_string(gop) + " -sc_threshold 0 -x264-params aud=1:repeat-headers=1 -f h264 '" +
                    out.string() + "' </dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), {}};
  return split_access_units(s);
}

struct WalkedSample {
  std::uint32_t duration = 0, size = 0, flags = 0;
};
struct WalkedFragment {
  std::uint32_t sequence = 0;
  std::uint64_t base_decode_time = 0;
  std::vector<WalkedSample> samples;
  std::size_t moof_size = 0;
};
struct WalkedPart {
  std::string error;  // empty when the part is well formed
  std::size_t header_size = 0;  // ftyp and moov
  std::size_t avcc_size = 0;
  std::uint16_t width = 0, height = 0;
  std::vector<WalkedFragment> fragments;
  bool truncated_tail = false;  // bytes after the last complete fragment
};

namespace detail {
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline bool is_container(std::string_view t) {
  return t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "dinf" || t == "stbl" || t == "mvex" ||
         t == "moof" || t == "traf";
}
struct Box {
  std::string type;
  std::size_t at, size;
};
// The boxes directly inside [begin, end); false when one doesn't fit.
inline bool boxes(std::span<const std::uint8_t> b, std::size_t begin, std::size_t end, std::vector<Box>& out) {
  for (std::size_t at = begin; at < end;) {
    if (end - at < 8) return false;
    std::size_t size = be32(b.data() + at);
    if (size < 8 || size > end - at) return false;
    out.push_back({std::string(reinterpret_cast<const char*>(b.data() + at + 4), 4), at, size});
    at += size;
  }
  return true;
}
// Every container's children fill it exactly.
inline bool nested_ok(std::span<const std::uint8_t> b, const Box& box) {
  if (box.type == "avc1" || box.type == "stsd" || box.type == "dref") return true;
  if (!is_container(box.type)) return true;
  std::vector<Box> kids;
  if (!boxes(b, box.at + 8, box.at + box.size, kids)) return false;
  for (const auto& k : kids)
    if (!nested_ok(b, k)) return false;
  return true;
}
inline const Box* child(std::span<const std::uint8_t> b, const Box& parent, std::string_view type, Box& slot) {
  std::vector<Box> kids;
  if (!boxes(b, parent.at + 8, parent.at + parent.size, kids)) return nullptr;
  for (const auto& k : kids)
    if (k.type == type) {
      slot = k;
      return &slot;
    }
  return nullptr;
}
}  // namespace detail

// `allow_tail`: a file cut short (a crash) may end inside a box after its last fragment.
inline WalkedPart walk_part(std::span<const std::uint8_t> b, bool allow_tail = false) {
  using namespace detail;
  WalkedPart w;
  std::vector<Box> top;
  std::size_t at = 0;
  while (at < b.size()) {
    std::size_t size = b.size() - at >= 8 ? be32(b.data() + at) : 0;
    if (size < 8 || size > b.size() - at) {
      if (allow_tail && top.size() >= 2) {
        w.truncated_tail = true;
        break;
      }
      w.error = "a top-level box doesn't fit at " + std::to_string(at);
      return w;
    }
    top.push_back({std::string(reinterpret_cast<const char*>(b.data() + at + 4), 4), at, size});
    at += size;
  }
  if (top.size() < 2 || top[0].type != "ftyp" || top[1].type != "moov") {
    w.error = "no ftyp and moov";
    return w;
  }
  if (top[0].size != 32) w.error = "ftyp isn't 32 bytes";
  w.header_size = top[0].size + top[1].size;
  for (const auto& box : top)
    if (!nested_ok(b, box)) w.error = box.type + " holds a box that doesn't fit";
  Box trak, mdia, minf, stbl, stsd, tkhd;
  if (child(b, top[1], "trak", trak) && child(b, trak, "tkhd", tkhd) && child(b, trak, "mdia", mdia) &&
      child(b, mdia, "minf", minf) && child(b, minf, "stbl", stbl) && child(b, stbl, "stsd", stsd)) {
    w.width = static_cast<std::uint16_t>(be32(b.data() + tkhd.at + tkhd.size - 8) >> 16);
    w.height = static_cast<std::uint16_t>(be32(b.data() + tkhd.at + tkhd.size - 4) >> 16);
    // stsd: full box header and count, then avc1: 8 + 78 bytes of fields, then avcC.
    std::size_t avc1 = stsd.at + 16;
    if (avc1 + 8 + 78 + 8 <= stsd.at + stsd.size) {
      std::size_t avcc = avc1 + 8 + 78;
      w.avcc_size = be32(b.data() + avcc);
      if (be32(b.data() + avc1) != 8 + 78 + w.avcc_size) w.error = "avc1's size doesn't add up";
    }
  } else {
    w.error = "moov lacks its track";
  }
  for (std::size_t i = 2; i < top.size(); i += 2) {
    if (top[i].type != "moof" || i + 1 >= top.size() || top[i + 1].type != "mdat") {
      if (allow_tail && i + 1 >= top.size()) {
        w.truncated_tail = true;
        break;
      }
      w.error = "fragments aren't moof/mdat pairs";
      return w;
    }
    const Box& moof = top[i];
    Box mfhd, traf, tfdt, trun;
    if (!child(b, moof, "mfhd", mfhd) || !child(b, moof, "traf", traf) || !child(b, traf, "tfdt", tfdt) ||
        !child(b, traf, "trun", trun)) {
      w.error = "moof lacks a box";
      return w;
    }
    WalkedFragment f;
    f.moof_size = moof.size;
    f.sequence = be32(b.data() + mfhd.at + 12);
    f.base_decode_time = (std::uint64_t{be32(b.data() + tfdt.at + 12)} << 32) | be32(b.data() + tfdt.at + 16);
    std::uint32_t n = be32(b.data() + trun.at + 12);
    if (trun.size != 20 + 12ull * n) {
      w.error = "trun's size doesn't match its count";
      return w;
    }
    if (be32(b.data() + trun.at + 16) != moof.size + 8) w.error = "data offset isn't past the mdat header";
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint8_t* e = b.data() + trun.at + 20 + 12 * k;
      f.samples.push_back({be32(e), be32(e + 4), be32(e + 8)});
      total += be32(e + 4);
    }
    if (top[i + 1].size != 8 + total) w.error = "mdat's size isn't the samples' sum";
    w.fragments.push_back(std::move(f));
  }
  return w;
}

}  // namespace tessary::link::testing
