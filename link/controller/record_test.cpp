/*
 * Drives Recorder with media records and checks the parts it leaves, in memory or on disk. Input
 * is an access unit that record() wraps in a media header: the small cases use hand-made NAL
 * units, the RecorderStreams fixture has ffmpeg encode real ones. Results are checked three ways:
 * walk_part reads boxes and sample tables, GoldenPart compares one part byte by byte, and
 * expect_plays has ffprobe and ffmpeg read and decode a file. A sample's duration is known only
 * when the next record arrives, so tests that expect the last sample in the file end the part
 * first.
 */
#include "link/controller/record.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "link/controller/record_check.h"
#include "link/files/test_dir.h"
#include "tests/fixtures/process.h"
#include "proto/media/media.h"

namespace tessary::link {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::walk_part;

// ---------------------------------------------------------------------------------------
// Records

using Au = testing::AccessUnit;

Bytes record(const Au& au, std::uint64_t capture_us, std::uint16_t w = 1280, std::uint16_t h = 720,
             std::uint8_t codec = 0) {
  proto::MediaHeader hd;
  hd.kind = proto::MediaKind::Video;
  hd.flags = au.key ? proto::media_flags::kKeyframe : 0;
  hd.codec = codec;
  hd.width = w;
  hd.height = h;
  hd.capture_us = capture_us;
  // write fills the header in place, so the vector needs its full header length before the call;
  // the unit's bytes follow unchanged.
  Bytes out(proto::kMediaHeaderLen);
  hd.write(out.data());
  out.insert(out.end(), au.annex_b.begin(), au.annex_b.end());
  return out;
}

// Small hand-made units: enough for the recorder, which never decodes them.
Bytes nal(std::initializer_list<std::uint8_t> b) {
  // The vector starts as zeros, so setting byte 3 alone gives the start code 00 00 00 01, and the
  // payload begins at byte 4.
  Bytes out(4 + b.size());
  out[3] = 1;
  std::copy(b.begin(), b.end(), out.begin() + 4);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The low five bits of a unit's first byte are its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x09 is
// 9 (delimiter), 0x65 is 5 (IDR slice) and 0x41 is 1 (non-IDR slice). The two SPS have equal
// lengths and differ only in the profile and the byte after it, which must be enough to count as a
// change.
const Bytes kSps66 = nal({0x67, 66, 0xC0, 30, 0xAA});
const Bytes kSps100 = nal({0x67, 100, 0x00, 30, 0xAA});
const Bytes kPps = nal({0x68, 0xCE, 0x38, 0x80});
const Bytes kAud = nal({0x09, 0xF0});
// Brings its own parameter sets, so it can open a part without any earlier record; delta_au has
// none and needs a part that is already open.
Au key_au(const Bytes& sps = kSps66) { return {cat({kAud, sps, kPps, nal({0x65, 0x88, 0x84})}), true}; }
Au delta_au() { return {cat({kAud, nal({0x41, 0x9A, 0x02})}), false}; }

// ---------------------------------------------------------------------------------------
// ffmpeg-made streams

std::string run(const std::string& cmd) {
  std::string out;
  // Only standard output is read, so a command whose messages matter must add 2>&1, as the decode
  // in probe does. The exit status is dropped: a failed command shows only through its output.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Size and key frame interval in the file name keep the fixture's three streams apart in one
// folder.
std::vector<Au> make_stream(const fs::path& dir, int w, int h, int frames, int gop) {
  return testing::make_h264_stream(dir / fmt::format("s{}x{}-{}.h264", w, h, gop), w, h, frames, gop);
}

// Capture time of frame i in µs at 30 frames a second, rounded down: 0, 33,333, 66,666, 100,000.
// Gaps are thus 33,333 or 33,334, and every 30th frame falls on a whole second, which the fragment
// cuts below rely on.
std::uint64_t frame_time(std::size_t i) { return i * 1'000'000 / 30; }

// What ffprobe and a full decode say about a part.
struct Probe {
  nlohmann::json stream;
  std::vector<nlohmann::json> packets;
  std::string decode_output;
  // Stays -1 when ffprobe gives no count, a value that no expected number of frames equals.
  std::int64_t frames_decoded = -1;
};
// Returns a null stream when ffprobe's output isn't JSON or doesn't list exactly one stream;
// expect_plays asserts on that first. parse is told not to throw, so an unreadable part fails an
// expectation rather than raising an exception.
Probe probe(const fs::path& part) {
  Probe p;
  auto j = nlohmann::json::parse(
      run(fmt::format("timeout 120 ffprobe -v error -count_frames -show_streams -show_packets -of json '{}'", part.string())),
      nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].size() != 1) return p;
  p.stream = j["streams"][0];
  for (auto& pk : j["packets"]) p.packets.push_back(pk);
  // ffprobe writes this count as a JSON string, hence the string default and the conversion.
  p.frames_decoded = std::stoll(p.stream.value("nb_read_frames", "-1"));
  p.decode_output = run(fmt::format("timeout 120 ffmpeg -nostdin -v error -i '{}' -f null - 2>&1", part.string()));
  return p;
}

Bytes file_bytes(const fs::path& p) {
  std::string s = testing::read_file(p);
  return {s.begin(), s.end()};
}

// ffprobe sees one avc1 stream of the size, in 1/90000, one packet per record with the 90 kHz
// durations that the capture times give (each fragment rounds its running total of
// microseconds; the part's last sample lasts 33,333 µs), key flags where the records had them;
// every frame decodes without a message. The records had capture times frame_time(first + i).
void expect_plays(const fs::path& part, const std::vector<Au>& aus, std::size_t first, int w, int h) {
  SCOPED_TRACE(part.filename().string());
  Probe p = probe(part);
  ASSERT_FALSE(p.stream.is_null()) << "ffprobe can't read it";
  EXPECT_EQ(p.stream.value("codec_name", ""), "h264");
  EXPECT_EQ(p.stream.value("codec_tag_string", ""), "avc1");
  EXPECT_EQ(p.stream.value("width", 0), w);
  EXPECT_EQ(p.stream.value("height", 0), h);
  EXPECT_EQ(p.stream.value("time_base", ""), "1/90000");
  // An assertion, because the loop below uses one counter to index both packets and aus.
  ASSERT_EQ(p.packets.size(), aus.size());
  // The sample tables hold exactly these durations, and ffprobe's time stamps follow them
  // (its own duration field is a rounded guess).
  std::size_t i = 0;
  std::int64_t pts = 0;
  for (const auto& f : walk_part(file_bytes(part)).fragments) {
    // Each duration is the difference of two rounded sums, so rounding errors don't pile up: gaps
    // of 33,333, 33,333 and 33,334 µs sum to 2,999, 5,999 and 9,000 ticks, which gives durations
    // of 2,999, 3,000 and 3,001. c and prev start over with each fragment, while i and pts run
    // through the whole part.
    std::uint64_t c = 0, prev = 0;
    for (const auto& sample : f.samples) {
      // The part's last sample gets 33,333 µs even when another part follows at once. Between
      // frames 44 and 45, where EveryPartPlays changes streams, the capture times would give
      // 33,334.
      c += i + 1 < aus.size() ? frame_time(first + i + 1) - frame_time(first + i) : 33'333;
      std::uint64_t t = c * 90'000 / 1'000'000;
      EXPECT_EQ(sample.duration, t - prev) << "sample " << i;
      EXPECT_EQ(p.packets[i].value("pts", -1), pts) << "packet " << i;
      EXPECT_EQ(p.packets[i].value("flags", "").starts_with("K"), aus[i].key) << "packet " << i;
      pts += static_cast<std::int64_t>(t - prev);
      prev = t;
      ++i;
    }
  }
  EXPECT_EQ(i, aus.size());
  EXPECT_EQ(p.frames_decoded, static_cast<std::int64_t>(aus.size()));
  EXPECT_EQ(p.decode_output, "");
}

// ---------------------------------------------------------------------------------------

TEST(RecordingName, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b:c", "a-b-c"},
      {"  rel. .  ", "rel. "},
      {"...", "gravacao"},
      {"", "gravacao"},
      {"x*?\"<>|\\y", "x-------y"},
      {"tab\tnl\n\u0085", "tab-nl--"},
      {"\u3000Sessão\u00a0", "Sessão"},
      {std::string(130, 'n'), std::string(120, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_recording_name(c.in), c.out) << c.in;
}

// The part number and the suffix for a taken name count separately: " (parte 2)" belongs to the
// second part even if the first had to become " (2)", and " (2)", " (3)" are then tried on that
// part's own name. The changed SPS of the second key frame is what starts the second part.
TEST(Recorder, PartNamesAvoidTakenNames) {
  struct Case {
    std::vector<std::string> taken;
    std::vector<std::string> parts;
  } cases[] = {
      {{}, {"Sessão.mp4", "Sessão (parte 2).mp4"}},
      {{"Sessão.mp4"}, {"Sessão (2).mp4", "Sessão (parte 2).mp4"}},
      {{"Sessão.mp4", "Sessão (parte 2).mp4"}, {"Sessão (2).mp4", "Sessão (parte 2) (2).mp4"}},
      {{"Sessão (parte 2).mp4", "Sessão (parte 2) (2).mp4"}, {"Sessão.mp4", "Sessão (parte 2) (3).mp4"}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryRecordStore>();
    for (const auto& t : c.taken) store->occupy(fs::path("rec") / t);
    Recorder r("rec", sanitize_recording_name("Sessão"), store);
    ASSERT_TRUE(r.write_record(record(key_au(kSps66), 0)));
    ASSERT_TRUE(r.write_record(record(key_au(kSps100), 40'000)));
    std::vector<std::string> got;
    for (const auto& p : r.parts()) got.push_back(p.filename().string());
    EXPECT_EQ(got, c.parts);
  }
}

// 120 characters of 'ã' are 240 bytes: with " (parte N) (k).mp4" that passes 255, so the stem is
// cut at a character boundary and the real files can be made.
TEST(Recorder, LongNamesFitTheFolder) {
  testing::TestDir d;
  std::string name;
  for (int i = 0; i < 130; ++i) name += "\u00e3";
  // The second round finds the first round's files and must add " (2)". The ending " (parte 2)
  // (2).mp4" has 18 bytes, and 240 + 18 = 258 is over the limit of 255, while the first round's
  // 240 + 14 = 254 would still fit.
  for (int round = 0; round < 2; ++round) {
    Recorder r(d.path / "Gravações", sanitize_recording_name(name));
    ASSERT_TRUE(r.write_record(record(key_au(kSps66), 0)));
    auto st = r.write_record(record(key_au(kSps100), 40'000));
    ASSERT_TRUE(st) << st.error().to_string();
    ASSERT_EQ(r.parts().size(), 2u);
    for (const auto& p : r.parts()) {
      EXPECT_LE(p.filename().string().size(), 255u);
      EXPECT_TRUE(p.filename().string().starts_with("\u00e3\u00e3"));
    }
    r.close();
    for (const auto& p : r.parts()) EXPECT_TRUE(fs::exists(p));
  }
}

// A link planted at a part's name, dangling or not, is never written through: the part takes
// the next name.
TEST(Recorder, PlantedLinksAreNotFollowed) {
  testing::TestDir d, elsewhere;
  std::ofstream(elsewhere.path / "kept") << "precious";
  fs::create_symlink(elsewhere.path / "kept", d.path / "a.mp4");
  // O_CREAT with O_EXCL fails with EEXIST on a link even when its target is absent, so this name
  // counts as taken too. Opening through the link would create "made", which the last check rules
  // out.
  fs::create_symlink(elsewhere.path / "made", d.path / "b.mp4");
  for (std::string name : {"a", "b"}) {
    Recorder r(d.path, name);
    ASSERT_TRUE(r.write_record(record(key_au(), 0)));
    ASSERT_TRUE(r.finish_recording_part());
    EXPECT_EQ(r.parts(), std::vector<fs::path>{d.path / (name + " (2).mp4")});
  }
  EXPECT_EQ(testing::read_file(elsewhere.path / "kept"), "precious");
  EXPECT_FALSE(fs::exists(elsewhere.path / "made"));
}

// A folder that can't be made is the key frame's error; nothing is listed, and the next key
// frame tries again.
TEST(Recorder, UnusableFolderIsAnError) {
  testing::TestDir d;
  // A regular file in the middle of the path makes creating the folder fail for root as well,
  // which permission bits would not.
  std::ofstream(d.path / "file") << "x";
  Recorder r(d.path / "file" / "Gravações", "x");
  auto st = r.write_record(record(key_au(), 0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().to_string().starts_with("can't create " + (d.path / "file" / "Gravações").string()))
      << st.error().to_string();
  EXPECT_TRUE(r.parts().empty());
  // With no part open a delta frame is dropped without trying the folder again, so it succeeds
  // between two failing key frames.
  EXPECT_TRUE(r.write_record(record(delta_au(), 33'333)));
  EXPECT_FALSE(r.write_record(record(key_au(), 66'666)));
}

// Ignored input is not an error: each record here must return success, and only the counts tell
// what was kept. Two rows spoil a good key frame by overwriting one header byte, byte 3 for the
// header's length and byte 0 for the record's kind.
TEST(Recorder, RecordsThatOpenNoPartOrAddNoSample) {
  struct Case {
    const char* what;
    std::vector<Bytes> records;
    std::size_t parts, samples;
  } cases[] = {
      {"H.265", {record(key_au(), 0, 1280, 720, 1), record(key_au(), 33'333, 1280, 720, 1)}, 0, 0},
      {"AV1", {record(key_au(), 0, 1280, 720, 2)}, 0, 0},
      {"only SPS, PPS and AUD", {record({cat({kAud, kSps66, kPps}), true}, 0)}, 0, 0},
      {"parameter sets stored from an earlier unit",
       {record({cat({kAud, kSps66, kPps}), true}, 0), record({nal({0x65, 1}), true}, 10'000)}, 1, 1},
      {"delta frames before the first key frame are dropped",
       {record(delta_au(), 0), record(key_au(), 33'333), record(delta_au(), 66'666)}, 1, 2},
      {"a key frame before any SPS opens nothing", {record({cat({kPps, nal({0x65, 1})}), true}, 0)}, 0, 0},
      {"a header length beyond the record", {[] { auto r = record(key_au(), 0); r[3] = 200; return r; }()}, 0, 0},
      {"a cursor record", {[] { auto r = record(key_au(), 0); r[0] = 2; return r; }()}, 0, 0},
      {"no start code at all", {record({{0x65, 0x88}, true}, 0)}, 0, 0},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryRecordStore>();
    Recorder r("rec", "x", store);
    for (const auto& rec : c.records) ASSERT_TRUE(r.write_record(rec)) << c.what;
    ASSERT_TRUE(r.finish_recording_part());
    EXPECT_EQ(r.parts().size(), c.parts) << c.what;
    std::size_t samples = 0;
    for (const auto& [path, bytes] : store->files()) {
      auto w = walk_part(bytes);
      EXPECT_EQ(w.error, "") << c.what;
      for (const auto& f : w.fragments) samples += f.samples.size();
    }
    EXPECT_EQ(samples, c.samples) << c.what;
  }
}

// A changed SPS on a delta frame waits for the next key frame; the frames between stay in the
// old part. The same SPS on a key frame continues the part.
TEST(Recorder, SpsChangeTakesEffectAtTheNextKeyFrame) {
  auto store = std::make_shared<MemoryRecordStore>();
  Recorder r("rec", "x", store);
  std::uint64_t t = 0;
  // An ASSERT inside a lambda leaves only the lambda, so after a failed record the feeding goes on
  // and the counts below may fail as well.
  auto feed = [&](const Au& au) { ASSERT_TRUE(r.write_record(record(au, t += 33'333))); };
  feed(key_au(kSps66));
  feed(delta_au());
  feed(key_au(kSps66));
  // The open part's header already holds the old SPS, and a new part can't begin on a frame that
  // needs earlier ones. So this frame and the next delta still go to the first part, which makes
  // five samples; the key frame after them opens the second part with two.
  feed({cat({kSps100, kPps, nal({0x41, 1})}), false});
  feed(delta_au());
  feed(key_au(kSps100));
  feed(delta_au());
  ASSERT_TRUE(r.finish_recording_part());
  ASSERT_EQ(r.parts().size(), 2u);
  auto count = [&](const fs::path& p) {
    std::size_t n = 0;
    for (const auto& f : walk_part(store->files().at(p)).fragments) n += f.samples.size();
    return n;
  };
  EXPECT_EQ(count(r.parts()[0]), 5u);
  EXPECT_EQ(count(r.parts()[1]), 2u);
}

TEST(Recorder, SampleDurations) {
  struct Case {
    const char* what;
    std::uint64_t gap_us;
    std::uint32_t first_ticks;
  } cases[] = {
      {"500 µs counts as 1,000", 500, 90},
      {"3 s counts as 2,000,000", 3'000'000, 180'000},
      {"going back counts as 1,000", 0, 90},
      {"1/30 s", 33'333, 2999},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryRecordStore>();
    Recorder r("rec", "x", store);
    std::uint64_t t0 = 5'000'000;
    ASSERT_TRUE(r.write_record(record(key_au(), t0)));
    // A gap of 0 in the table stands for a capture time 1,000 µs earlier. In unsigned arithmetic
    // that difference wraps to a huge number, so the row also shows that a step back gets the
    // lower bound, 90 ticks, and not the upper one, 180,000.
    ASSERT_TRUE(r.write_record(record(delta_au(), c.gap_us ? t0 + c.gap_us : t0 - 1000)));
    ASSERT_TRUE(r.finish_recording_part());
    auto w = walk_part(store->files().begin()->second);
    ASSERT_EQ(w.fragments.size(), 1u) << c.what;
    ASSERT_EQ(w.fragments[0].samples.size(), 2u) << c.what;
    EXPECT_EQ(w.fragments[0].samples[0].duration, c.first_ticks) << c.what;
    // The last sample lasts 33,333 µs, whatever time passed: cumulative rounding in 90 kHz.
    std::uint64_t c1 = std::clamp<std::uint64_t>(c.gap_us, 1000, 2'000'000);
    // Multiplying by 9/100 converts µs to 90 kHz ticks. For the 33,333 row the total is 66,666 * 9
    // / 100 = 5,999, so the second sample has 5,999 - 2,999 = 3,000 ticks although it lasts as
    // long as the first.
    std::uint64_t total = (c1 + 33'333) * 9 / 100;
    EXPECT_EQ(w.fragments[0].samples[1].duration, total - c.first_ticks) << c.what;
  }
}

TEST(Recorder, ProfileHighAvccIsFourBytesLonger) {
  auto store = std::make_shared<MemoryRecordStore>();
  Recorder r("rec", "x", store);
  ASSERT_TRUE(r.write_record(record(key_au(kSps66), 0)));
  ASSERT_TRUE(r.write_record(record(key_au(kSps100), 40'000)));
  r.close();
  // With SPS of equal length, the four bytes that avcC adds for profile 100 (chroma format, two
  // bit depths and a count of SPS extensions) are the only difference in size between the headers.
  ASSERT_EQ(kSps66.size(), kSps100.size());
  auto a = walk_part(store->files().at(r.parts()[0])), b = walk_part(store->files().at(r.parts()[1]));
  EXPECT_EQ(b.avcc_size, a.avcc_size + 4);
  EXPECT_EQ(b.header_size, a.header_size + 4);
}

TEST(Recorder, FragmentCuts) {
  struct Case {
    const char* what;
    int frames, key_every;
    std::vector<std::size_t> fragment_samples;
  } cases[] = {
      // Key frames every 0.5 s: a fragment is cut at the key frame that reaches one second.
      {"key frames every 0.5 s", 100, 15, {30, 30, 30, 10}},
      // No key frame after the first: cut at the frame that reaches four seconds.
      {"one key frame", 300, 0, {120, 120, 60}},
      // Capture times that stand still: the fragment is bounded by its sample count instead.
      {"time stands still", 70000, -1, {65536, 70000 - 65536}},
  };
  // In the first row the key frame at 0.5 s is too early to cut and the one at 1 s, frame 30,
  // cuts. In the last row each sample still lasts at least 1,000 µs, so durations would add up to
  // four seconds after 4,000 samples; reaching 65,536 shows that the time limit goes by capture
  // times.
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryRecordStore>();
    Recorder r("rec", "x", store);
    for (int i = 0; i < c.frames; ++i) {
      // The test for key_every > 0 also keeps 0 and -1 out of the modulo; in those rows only frame
      // 0 is a key frame.
      bool key = i == 0 || (c.key_every > 0 && i % c.key_every == 0);
      ASSERT_TRUE(r.write_record(record(key ? key_au() : delta_au(), c.key_every < 0 ? 0 : frame_time(i))));
    }
    ASSERT_TRUE(r.finish_recording_part());
    auto w = walk_part(store->files().begin()->second);
    EXPECT_EQ(w.error, "");
    std::vector<std::size_t> got;
    std::uint64_t expect_tfdt = 0;
    for (std::size_t k = 0; k < w.fragments.size(); ++k) {
      const auto& f = w.fragments[k];
      got.push_back(f.samples.size());
      EXPECT_EQ(f.sequence, k + 1);
      // The fixed 88 bytes are moof 8, mfhd 16, traf 8, tfhd 16, tfdt 20 and trun 20; each sample
      // adds 12 for its duration, size and flags.
      EXPECT_EQ(f.moof_size, 88 + 12 * f.samples.size());
      // A fragment's decode time must be the sum of all durations before it in ticks, or players
      // would see gaps or overlaps between fragments.
      EXPECT_EQ(f.base_decode_time, expect_tfdt);
      for (const auto& s : f.samples) expect_tfdt += s.duration;
    }
    EXPECT_EQ(got, c.fragment_samples) << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// One small part written byte by byte from the file layout, not from the recorder's builder.

struct Golden {
  Bytes b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) { u8(v >> 8), u8(v & 0xFF); }
  // Numbers in MP4 boxes are big-endian, so each writer puts out its upper half first and leaves
  // the byte order to the next smaller one.
  void u32(std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
  void u64(std::uint64_t v) { u32(v >> 32), u32(v & 0xFFFFFFFF); }
  void s(std::string_view t) { b.insert(b.end(), t.begin(), t.end()); }
  void z(std::size_t n) { b.insert(b.end(), n, 0); }
  // size covers the whole box with these 8 bytes and its children. It is written as given, so a
  // wrong sum shows up as a difference in GoldenPart.
  void head(std::uint32_t size, std::string_view type) { u32(size), s(type); }
  void full(std::uint32_t size, std::string_view type, std::uint8_t v, std::uint32_t flags) {
    head(size, type);
    u32((std::uint32_t{v} << 24) | flags);
  }
  void matrix() {
    // The identity transform: 1.0 is 0x10000 in the 16.16 entries and 0x40000000 in the last one,
    // which is 2.30 fixed point.
    for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
  }
};

TEST(Recorder, GoldenPart) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};  // profile 66: no 4:2:0 trailer
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = {0x65, 0x88, 0x80, 0x40};
  const Bytes p1 = {0x41, 0x9A, 0x21};
  auto store = std::make_shared<MemoryRecordStore>();
  Recorder r("rec", "g", store);
  // Delimiter, SPS and PPS come in this unit, yet the mdat expected below holds only the slice:
  // parameter sets belong in avcC. The slices use three-byte start codes and the other units
  // four-byte ones, so both forms are covered.
  ASSERT_TRUE(r.write_record(record({cat({kAud, nal({0x67, 0x42, 0xC0, 0x1E, 0xDA}), nal({0x68, 0xCE, 0x3C, 0x80}),
                                          Bytes{0, 0, 1, 0x65, 0x88, 0x80, 0x40}}),
                                     true},
                                    1'000'000, 320, 240)));
  ASSERT_TRUE(r.write_record(record({Bytes{0, 0, 1, 0x41, 0x9A, 0x21}, false}, 1'040'000, 320, 240)));
  ASSERT_TRUE(r.finish_recording_part());

  // Sizes are summed from the innermost box outwards, since each parent's size contains its
  // children's: avcC 28, avc1 114, stsd 130, stbl 206, minf 270, mdia 352, trak 452, moov 608.
  const std::uint32_t avcc = 8 + 6 + 2 + 5 + 1 + 2 + 4;
  const std::uint32_t avc1 = 8 + 78 + avcc, stsd = 16 + avc1;
  const std::uint32_t stbl = 8 + stsd + 16 + 16 + 20 + 16, minf = 8 + 20 + 36 + stbl;
  const std::uint32_t mdia = 8 + 32 + 42 + minf, trak = 8 + 92 + mdia, moov = 8 + 108 + trak + 40;
  Golden g;
  g.head(32, "ftyp"), g.s("isom"), g.u32(512), g.s("isomiso6avc1mp41");
  g.head(moov, "moov");
  g.full(108, "mvhd", 0, 0), g.u32(0), g.u32(0), g.u32(1000), g.u32(0), g.u32(0x10000), g.u16(0x100), g.z(10);
  g.matrix(), g.z(24), g.u32(2);
  g.head(trak, "trak");
  g.full(92, "tkhd", 0, 3), g.u32(0), g.u32(0), g.u32(1), g.z(4), g.u32(0), g.z(8), g.u16(0), g.u16(0), g.u16(0);
  g.z(2), g.matrix(), g.u32(320u << 16), g.u32(240u << 16);
  g.head(mdia, "mdia");
  g.full(32, "mdhd", 0, 0), g.u32(0), g.u32(0), g.u32(90000), g.u32(0), g.u16(0x55C4), g.u16(0);
  g.full(42, "hdlr", 0, 0), g.u32(0), g.s("vide"), g.z(12), g.s("Corvantis"), g.u8(0);
  g.head(minf, "minf");
  g.full(20, "vmhd", 0, 1), g.z(8);
  g.head(36, "dinf"), g.full(28, "dref", 0, 0), g.u32(1), g.full(12, "url ", 0, 1);
  g.head(stbl, "stbl");
  g.full(stsd, "stsd", 0, 0), g.u32(1);
  g.head(avc1, "avc1"), g.z(6), g.u16(1), g.z(16), g.u16(320), g.u16(240), g.u32(0x480000), g.u32(0x480000);
  // The compressor name is a fixed field of 32 bytes: a length byte of 15, the 15 characters and
  // 16 zeros.
  g.u32(0), g.u16(1), g.u8(15), g.s("Corvantis H.264"), g.z(16), g.u16(0x18), g.u16(0xFFFF);
  // The low two bits of 0xFF say that NAL lengths take four bytes, which must agree with the u32
  // lengths in mdat; the low five bits of 0xE1 give the count of one SPS.
  g.head(avcc, "avcC"), g.u8(1), g.u8(0x42), g.u8(0xC0), g.u8(0x1E), g.u8(0xFF), g.u8(0xE1);
  g.u16(5), g.b.insert(g.b.end(), sps.begin(), sps.end()), g.u8(1), g.u16(4), g.b.insert(g.b.end(), pps.begin(), pps.end());
  g.full(16, "stts", 0, 0), g.u32(0), g.full(16, "stsc", 0, 0), g.u32(0);
  g.full(20, "stsz", 0, 0), g.u32(0), g.u32(0), g.full(16, "stco", 0, 0), g.u32(0);
  g.head(40, "mvex"), g.full(32, "trex", 0, 0), g.u32(1), g.u32(1), g.u32(0), g.u32(0), g.u32(0);
  // Checks the hand-summed sizes against the bytes written, 32 + 608 = 640, before the fragment is
  // added, so a slip in the expected header isn't taken for the recorder's.
  ASSERT_EQ(g.b.size(), 32 + moov);
  // One fragment of two samples: moof 88 + 12n, data offset 96 + 12n.
  const std::uint32_t n = 2;
  g.head(88 + 12 * n, "moof");
  g.full(16, "mfhd", 0, 0), g.u32(1);
  g.head(64 + 12 * n, "traf");
  // This flag makes data offsets count from the start of the moof. The offset in trun is therefore
  // the moof's size plus the 8-byte mdat header: 112 + 8 = 120 for two samples.
  g.full(16, "tfhd", 0, 0x020000), g.u32(1);
  g.full(20, "tfdt", 1, 0), g.u64(0);
  g.full(20 + 12 * n, "trun", 0, 0x000701), g.u32(n), g.u32(96 + 12 * n);
  g.u32(3600), g.u32(4 + 4), g.u32(0x02000000);         // 40 ms
  g.u32(6599 - 3600), g.u32(4 + 3), g.u32(0x01010000);  // 33,333 µs: 73,333 µs is 6,599 ticks
  g.head(8 + 8 + 7, "mdat");
  g.u32(4), g.b.insert(g.b.end(), idr.begin(), idr.end());
  g.u32(3), g.b.insert(g.b.end(), p1.begin(), p1.end());

  ASSERT_EQ(r.parts(), std::vector<fs::path>{fs::path("rec") / "g.mp4"});
  const auto& got = store->files().at(r.parts()[0]);
  EXPECT_EQ(got.size(), g.b.size());
  // The overload with four iterators stops at the shorter range, so a missing or extra tail is
  // reported by position too; both iterators must reach their ends for a match.
  auto diff = std::mismatch(got.begin(), got.end(), g.b.begin(), g.b.end());
  EXPECT_TRUE(diff.first == got.end() && diff.second == g.b.end()) << "first difference at byte " << (diff.first - got.begin());
}

// ---------------------------------------------------------------------------------------
// Real streams

class RecorderStreams : public ::testing::Test {
 protected:
  // Encoding runs once for the suite and the tests only read the streams. single_ has a key frame
  // interval longer than its 300 frames, so only its first frame is a key frame.
  static void SetUpTestSuite() {
    dir_ = new testing::TestDir;
    big_ = make_stream(dir_->path, 1280, 720, 45, 15);
    small_ = make_stream(dir_->path, 640, 360, 45, 15);
    single_ = make_stream(dir_->path, 320, 240, 300, 1000);
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline testing::TestDir* dir_;
  static inline std::vector<Au> big_, small_, single_;
};

TEST_F(RecorderStreams, EveryPartPlays) {
  // make_stream returns an empty list when ffmpeg fails, so the sizes are asserted before the
  // streams are used.
  ASSERT_EQ(big_.size(), 45u);
  ASSERT_EQ(small_.size(), 45u);
  ASSERT_EQ(single_.size(), 300u);
  testing::TestDir d;
  {
    Recorder r(d.path, "two sizes");
    std::size_t i = 0;
    for (const auto& au : big_) ASSERT_TRUE(r.write_record(record(au, frame_time(i++), 1280, 720)));
    // i runs on from the first stream, so this one starts at frame 45, or 1.5 s; expect_plays gets
    // that offset as first. The new picture size brings a new SPS and with it the second part.
    for (const auto& au : small_) ASSERT_TRUE(r.write_record(record(au, frame_time(i++), 640, 360)));
    ASSERT_TRUE(r.finish_recording_part());
    ASSERT_EQ(r.parts().size(), 2u);
    expect_plays(r.parts()[0], big_, 0, 1280, 720);
    expect_plays(r.parts()[1], small_, big_.size(), 640, 360);
    EXPECT_EQ(r.parts()[1].filename(), "two sizes (parte 2).mp4");
  }
  {
    Recorder r(d.path, "single key");
    std::size_t i = 0;
    for (const auto& au : single_) ASSERT_TRUE(r.write_record(record(au, frame_time(i++), 320, 240)));
    ASSERT_TRUE(r.finish_recording_part());
    ASSERT_EQ(r.parts().size(), 1u);
    expect_plays(r.parts()[0], single_, 0, 320, 240);
    auto w = walk_part(file_bytes(r.parts()[0]));
    EXPECT_EQ(w.fragments.size(), 3u);  // cut every four seconds
  }
}

// Killed after three complete fragments: the file reads and decodes up to its last one.
TEST_F(RecorderStreams, SurvivesSigkill) {
  testing::TestDir d;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    Recorder r(d.path, "crash");
    // 3.5 s of the stream: fragments end at 1, 2 and 3 s; the last half second stays pending.
    std::vector<Au> aus;
    // big_ has a key frame at 0, 15 and 30, so its first 30 frames can be repeated and still
    // decode. Each repeat begins with a key frame on a whole second, which closes the fragment
    // before it.
    for (int k = 0; k < 3; ++k) aus.insert(aus.end(), big_.begin(), big_.begin() + 30);
    aus.insert(aus.end(), big_.begin(), big_.begin() + 15);
    std::size_t i = 0;
    // The child leaves through _exit only: returning would run the rest of the tests a second
    // time, and the Recorder's destructor would end the part properly, which is what the kill has
    // to prevent.
    for (const auto& au : aus)
      if (!r.write_record(record(au, frame_time(i++), 1280, 720))) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  auto child = tessary::testing::Child::adopt(pid);
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  // poll also returns 1 when the child exits early and its end of the pipe closes, so this result
  // alone doesn't prove that the records were written; the signal check below has to hold too.
  int polled = ::poll(&pfd, 1, 60'000);
  ::close(ready[0]);
  ASSERT_EQ(polled, 1) << "the recording process didn't write its fragments within 60 s";
  ASSERT_TRUE(child.signal(SIGKILL));
  auto ended = child.wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the recording process didn't end within 10 s of SIGKILL";
  EXPECT_EQ(ended->signal, SIGKILL);
  fs::path part = d.path / "crash.mp4";
  auto w = walk_part(file_bytes(part), true);
  EXPECT_EQ(w.error, "");
  ASSERT_EQ(w.fragments.size(), 3u);
  Probe p = probe(part);
  // Three fragments of 30 frames; the 15 frames of the open fragment are lost with the process.
  EXPECT_EQ(p.packets.size(), 90u);
  EXPECT_EQ(p.frames_decoded, 90);
  EXPECT_EQ(p.decode_output, "");
}

// A write that fails returns its error; the parts list, the header and the complete fragments
// stay, and nothing more is written to that part.
TEST_F(RecorderStreams, FailedWriteKeepsWhatWasComplete) {
  auto store = std::make_shared<MemoryRecordStore>();
  auto probe_store = std::make_shared<MemoryRecordStore>();
  // The size of the header and first two fragments, measured on an unhindered copy.
  std::size_t two = 0;
  {
    Recorder r("rec", "x", probe_store);
    // The first 60 records fill two fragments and two more make sure that the second is written.
    for (std::size_t i = 0; i < 62; ++i) ASSERT_TRUE(r.write_record(record(big_[i % 45], frame_time(i), 1280, 720)));
    // Measured while the recorder is still open, because its destructor would write the remaining
    // samples as a third fragment.
    two = probe_store->files().begin()->second.size();
    ASSERT_EQ(walk_part(probe_store->files().begin()->second).fragments.size(), 2u);
  }
  // The budget runs out within the last ten bytes of the second fragment, so that write fails when
  // the header and the first fragment are already in place.
  store->fail_after(two - 10);
  Recorder r("rec", "x", store);
  Status st;
  std::size_t i = 0;
  // Stops at the first error, so st holds the failure itself and no later record can replace it.
  for (; i < 90 && st; ++i) st = r.write_record(record(big_[i % 45], frame_time(i), 1280, 720));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("No space left on device"), std::string::npos) << st.error().to_string();
  EXPECT_EQ(r.parts(), std::vector<fs::path>{fs::path("rec") / "x.mp4"});
  auto w = walk_part(store->files().begin()->second, true);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.fragments.size(), 1u);
  std::size_t size = store->files().begin()->second.size();
  r.close();
  // close ignores errors, so the unchanged size is the evidence that it wrote nothing after the
  // failure.
  EXPECT_EQ(store->files().begin()->second.size(), size);
}

}  // namespace
}  // namespace tessary::link
