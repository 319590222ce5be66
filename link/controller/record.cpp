/*
 * Turns a stream of H.264 video records into fragmented MP4 files, called parts. A record's access
 * unit is split into NAL units, its parameter sets are remembered, and the rest becomes one
 * length-prefixed sample. That sample waits in `pending_` until its successor gives it a duration,
 * then joins the open fragment, which is written through the part's buffer to a `RecordOutput` on
 * disk or in memory. A key frame whose SPS differs from the current part's finishes that part and
 * opens the next, in that order, because both steps work on `part_`.
 */
#include "link/controller/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "link/controller/mp4_boxes.h"
#include "link/files/received.h"
#include "proto/media/media.h"

namespace tessary::link {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordLog = "tessary_link::controller::record";
// Once a fragment spans 1 s, the next key frame starts a new one; once it spans 4 s, any frame
// does.
constexpr std::uint64_t kKeyCutUs = 1'000'000;
constexpr std::uint64_t kForcedCutUs = 4'000'000;
// The last sample of a part has no successor to measure against, so it gets this fixed duration,
// about one frame at 30 frames a second.
constexpr std::uint64_t kLastSampleUs = 33'333;
// A fragment is cut by capture time; these bound it when the host's times stand still or run
// backwards, which would otherwise keep one fragment growing in memory.
constexpr std::uint64_t kMaxFragmentBytes = 64u << 20;
constexpr std::size_t kMaxFragmentSamples = 65536;
// The longest tail a part's name gets: " (parte N)", " (k)" and ".mp4" with 10-digit numbers.
constexpr std::size_t kLongestTail = std::string_view(" (parte 4294967295) (4294967295).mp4").size();

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Splits an Annex B access unit at its 00 00 01 start codes. A unit that another start code
// ends loses its trailing zero bytes (the first byte of a four-byte start code among them).
template <class F>
void for_each_nal(std::span<const std::uint8_t> au, F&& f) {
  // For 00 00 00 01 67 42 00 00 00 01 68 the callback gets 67 42 and then 68. It never gets an
  // empty unit, so a caller may read the first byte unchecked.
  const std::uint8_t* p = au.data();
  const std::size_t n = au.size();
  std::size_t start = SIZE_MAX;  // beginning of the current unit
  std::size_t i = 0;
  while (i + 3 <= n) {
    // Looks for the 01 that ends a start code, from i + 2 on, so that the two bytes tested before
    // it exist and belong to no earlier start code.
    auto* hit = static_cast<const std::uint8_t*>(std::memchr(p + i + 2, 1, n - i - 2));
    if (!hit) break;
    std::size_t one = static_cast<std::size_t>(hit - p);
    if (p[one - 1] != 0 || p[one - 2] != 0) {
      i = one - 1;  // the next candidate start code begins one byte later
      continue;
    }
    std::size_t code = one - 2;
    if (start != SIZE_MAX) {
      std::size_t end = code;
      while (end > start && p[end - 1] == 0) --end;
      if (end > start) f(au.subspan(start, end - start));
    }
    start = one + 1;
    i = start;
  }
  if (start != SIZE_MAX && start < n) f(au.subspan(start));
}

// Owns the descriptor and closes it when destroyed.
class FileOutput : public RecordOutput {
 public:
  FileOutput(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~FileOutput() override { ::close(fd_); }
  Status write(std::span<const std::uint8_t> bytes) override {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    // write() may take fewer bytes than asked or be interrupted by a signal, so it's repeated
    // until nothing is left.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::os_code(errno).context(fmt::format("can't write {}", path_.string())));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  fs::path path_;
};

class DiskStore : public RecordStore {
 public:
  Status create_folder(const fs::path& folder) override {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failf("can't create {}: {} ({})", folder.string(), ec.message(), ec.value());
    return {};
  }
  Result<std::unique_ptr<RecordOutput>> create_new(const fs::path& path) override {
    // O_EXCL makes an existing file fail with EEXIST instead of being overwritten; `open_part`
    // relies on that error to try another name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::os_code(errno).context(fmt::format("can't create {}", path.string())));
    return std::make_unique<FileOutput>(fd, path);
  }
  std::size_t name_max(const fs::path& folder) override { return folder_name_max(folder); }
};

}  // namespace

// Refers to the store's byte count and to its file, so the store must outlive it. All outputs of a
// store share one budget. The write that passes it keeps the bytes that fit and reports ENOSPC, as
// a full disk would: with 10 bytes of room, a 15-byte write stores 10 and fails.
class MemoryOutput : public RecordOutput {
 public:
  MemoryOutput(MemoryRecordStore& store, std::vector<std::uint8_t>& file) : store_(store), file_(file) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    std::uint64_t room = store_.budget_ > store_.written_ ? store_.budget_ - store_.written_ : 0;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    file_.insert(file_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    store_.written_ += take;
    if (take < bytes.size()) return fail(Error::os_code(ENOSPC).context("can't write"));
    return {};
  }

 private:
  MemoryRecordStore& store_;
  std::vector<std::uint8_t>& file_;
};

// A path already present gives EEXIST, as on disk, so the search for a free name works the same
// with both stores.
Result<std::unique_ptr<RecordOutput>> MemoryRecordStore::create_new(const fs::path& path) {
  auto [it, fresh] = files_.try_emplace(path);
  if (!fresh) return fail(Error::os_code(EEXIST).context(fmt::format("can't create {}", path.string())));
  return std::make_unique<MemoryOutput>(*this, it->second);
}

std::shared_ptr<RecordStore> disk_record_store() { return std::make_shared<DiskStore>(); }

// Cuts to 120 code points, then replaces, then trims: "a/b: c.." becomes "a-b- c". Control
// characters such as a tab are already '-' when white space is trimmed, so they stay as dashes.
std::string sanitize_recording_name(std::string_view text) {
  std::u32string cs = utf8_to_u32(text);
  if (cs.size() > 120) cs.resize(120);
  for (auto& c : cs) {
    bool bad = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
               c == '|' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (bad) c = '-';
  }
  std::size_t a = 0, b = cs.size();
  while (a < b && is_unicode_white_space(cs[a])) ++a;
  while (b > a && is_unicode_white_space(cs[b - 1])) --b;
  while (b > a && cs[b - 1] == '.') --b;
  // A name that was empty, or held just white space or dots, gets a fixed one, so the file name
  // always has a stem.
  if (a == b) return "gravacao";
  return u32_to_utf8(std::u32string_view(cs).substr(a, b - a));
}

struct Recorder::Part {
  fs::path path;
  std::unique_ptr<RecordOutput> out;
  std::vector<std::uint8_t> buffer;  // at most kRecordBuffer bytes before they go to the file
  // The SPS written in this file's header, kept to notice when the stream's SPS has changed.
  std::vector<std::uint8_t> sps;
  bool fragment_open = false;
  bool failed = false;  // a write failed: nothing more goes to this file
  std::uint64_t fragment_start = 0;
  std::uint64_t fragment_bytes = 0;
  std::vector<Sample> samples;
  // Where the next fragment starts, in 1/90000 s: the sum of the lengths of the fragments before
  // it.
  std::uint64_t base_decode_time = 0;
  std::uint32_t sequence = 0;
};

Recorder::Recorder(fs::path folder, std::string name, std::shared_ptr<RecordStore> store)
    : folder_(std::move(folder)), name_(std::move(name)), store_(std::move(store)) {}

Recorder::~Recorder() { close(); }

void Recorder::close() { (void)finish_recording_part(); }

// The list is copied before closing; closing adds no part, so it's complete. A null recorder gives
// an empty list.
std::vector<fs::path> close_recorder(std::unique_ptr<Recorder> recorder) {
  if (!recorder) return {};
  auto parts = recorder->parts();
  recorder->close();
  return parts;
}

// Needs an open part. Bytes that don't fit push the buffer out first, and a block as large as the
// buffer then goes straight to the file, so the file keeps the order of the calls.
Status Recorder::emit(std::span<const std::uint8_t> bytes) {
  Part& p = *part_;
  if (p.failed) return fail("an earlier write failed");
  if (p.buffer.size() + bytes.size() > kRecordBuffer) {
    if (auto r = hand_over(); !r) return r;
  }
  if (bytes.size() >= kRecordBuffer) {
    auto r = p.out->write(bytes);
    if (!r) p.failed = true;
    return r;
  }
  p.buffer.insert(p.buffer.end(), bytes.begin(), bytes.end());
  return {};
}

Status Recorder::hand_over() {
  Part& p = *part_;
  if (p.failed) return fail("an earlier write failed");
  if (p.buffer.empty()) return {};
  auto r = p.out->write(p.buffer);
  // Emptied even after a failed write, so the same bytes aren't written a second time when the
  // part is finished.
  p.buffer.clear();
  if (!r) p.failed = true;
  return r;
}

// Needs both parameter sets, and the previous part already finished.
Status Recorder::open_part(std::uint16_t width, std::uint16_t height) {
  if (auto r = store_->create_folder(folder_); !r) return r;
  ++part_counter_;
  // Linux counts a name's limit in bytes: the stem is cut so that the longest name this
  // recorder can make still fits.
  std::size_t max = store_->name_max(folder_);
  // With a limit of 255 bytes and a 36-byte tail, the stem keeps at most 219 bytes.
  std::string stem(cut_utf8(name_, max > kLongestTail ? max - kLongestTail : 1));
  std::string first = part_counter_ == 1 ? stem : fmt::format("{} (parte {})", stem, part_counter_);
  fs::path path = folder_ / (first + ".mp4");
  std::unique_ptr<RecordOutput> out;
  // Tries "x.mp4", "x (2).mp4", "x (3).mp4" and so on, or "x (parte 2).mp4", "x (parte 2) (2).mp4"
  // for the second part. An error other than EEXIST ends the search at once.
  for (std::uint64_t k = 2;; ++k) {
    auto r = store_->create_new(path);
    if (r) {
      out = std::move(*r);
      break;
    }
    if (r.error().os_errno() != EEXIST || k > 100000) return fail(std::move(r.error()));
    path = folder_ / fmt::format("{} ({}).mp4", first, k);
  }
  auto part = std::make_unique<Part>();
  part->path = path;
  part->out = std::move(out);
  part->buffer.reserve(kRecordBuffer);
  part->sps = *sps_;
  part_ = std::move(part);
  std::vector<std::uint8_t> header;
  mp4::write_header(header, *sps_, *pps_, width, height);
  // The header is pushed out at once, so a part is listed in `parts_` only after its header was
  // written. If that fails there's no part, and the next key frame tries to open one.
  auto r = emit(header);
  if (r) r = hand_over();
  if (!r) {
    part_.reset();
    return r;
  }
  parts_.push_back(path);
  return {};
}

// A record that isn't usable video is skipped and counts as success; an error means that the
// recording itself failed.
Status Recorder::write_record(std::span<const std::uint8_t> record) {
  if (record.size() < proto::kMediaHeaderLen || record.size() > proto::kMaxVideoRecord) return {};
  const std::uint8_t* h = record.data();
  if (h[3] < proto::kMediaHeaderLen || h[3] > record.size() || h[0] != 1 || h[2] != 0) return {};
  const bool key = (h[1] & 1) != 0;
  const std::uint16_t width = le16(h + 8), height = le16(h + 10);
  const std::uint64_t capture = le64(h + 16);
  auto au = record.subspan(proto::kMediaHeaderLen);

  Sample s;
  s.capture_us = capture;
  s.key = key;
  s.data.reserve(au.size() + 16);
  for_each_nal(au, [&](std::span<const std::uint8_t> nal) {
    // The low five bits are the NAL unit type. Parameter sets (7 SPS, 8 PPS) belong in the file's
    // header, so the latest of each is kept aside; access unit delimiters (9) are dropped.
    switch (nal[0] & 0x1F) {
      case 7:
      case 8:
        // avcC gives a parameter set a 16-bit length; a longer one can't be described.
        if (nal.size() <= 0xFFFF) ((nal[0] & 0x1F) == 7 ? sps_ : pps_).emplace(nal.begin(), nal.end());
        break;
      case 9:
        break;
      default: {
        // MP4 samples carry a big-endian length where Annex B has a start code: 258 bytes gives 00
        // 00 01 02.
        auto n = static_cast<std::uint32_t>(nal.size());
        std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        s.data.insert(s.data.end(), len, len + 4);
        s.data.insert(s.data.end(), nal.begin(), nal.end());
      }
    }
  });
  // A record with parameter sets alone still updates them but makes no sample.
  if (s.data.empty()) return {};

  // Finishing comes first, since the sample in `pending_` still belongs to the old part.
  if (key && sps_ && pps_ && (!part_ || part_->sps != *sps_)) {
    if (auto r = finish_recording_part(); !r) return r;
    if (auto r = open_part(width, height); !r) return r;
  }
  // Frames before the first key frame with both parameter sets known are left out, as a decoder
  // couldn't start on them.
  if (!part_) return {};

  // Samples are appended one behind: captures at 1,000,000 and 1,033,333 give the first a duration
  // of 33,333 µs. A clock that stands still or runs backwards gives 1 ms, and a long pause counts
  // as 2 s at most.
  std::optional<Sample> prev = std::exchange(pending_, std::move(s));
  if (!prev) return {};
  std::uint64_t gap = pending_->capture_us > prev->capture_us ? pending_->capture_us - prev->capture_us : 0;
  prev->duration_us = std::clamp<std::uint64_t>(gap, 1000, 2'000'000);
  return append(std::move(*prev));
}

// The cut is decided before the sample is added, so the sample that triggers it opens the next
// fragment. With a start at 0, a key frame at 900,000 µs stays, while one at 1,200,000 µs begins a
// new fragment.
Status Recorder::append(Sample s) {
  Part& p = *part_;
  if (p.fragment_open) {
    std::uint64_t e = s.capture_us > p.fragment_start ? s.capture_us - p.fragment_start : 0;
    bool too_big = p.fragment_bytes + s.data.size() > kMaxFragmentBytes || p.samples.size() >= kMaxFragmentSamples;
    if ((s.key && e >= kKeyCutUs) || e >= kForcedCutUs || too_big) {
      if (auto r = flush_fragment(); !r) return r;
    }
  }
  if (!p.fragment_open) {
    p.fragment_open = true;
    p.fragment_start = s.capture_us;
    p.fragment_bytes = 0;
  }
  p.fragment_bytes += s.data.size();
  p.samples.push_back(std::move(s));
  return {};
}

// Writes the fragment's index (moof), then the mdat header and the samples in the same order as
// the index lists them. With no samples it writes nothing and uses no sequence number.
Status Recorder::flush_fragment() {
  Part& p = *part_;
  std::vector<Sample> samples = std::move(p.samples);
  p.samples.clear();
  p.fragment_open = false;
  if (samples.empty()) return {};
  ++p.sequence;

  std::vector<mp4::SampleEntry> table;
  table.reserve(samples.size());
  std::uint64_t c = 0, prev_t = 0, t = 0, data = 0;
  for (const auto& s : samples) {
    // The running total is converted, not each duration, so rounding doesn't add up: three samples
    // of 33,333 µs get 2999, 3000 and 3000 ticks, 8999 together, where converting each alone would
    // give 8997.
    c += s.duration_us;
    t = c * 90000 / 1000000;
    table.push_back({static_cast<std::uint32_t>(std::max<std::uint64_t>(t - prev_t, 1)),
                     static_cast<std::uint32_t>(s.data.size()), s.key ? 0x02000000u : 0x01010000u});
    prev_t = t;
    data += s.data.size();
  }
  std::vector<std::uint8_t> head;
  head.reserve(104 + 12 * table.size());
  mp4::write_moof(head, p.sequence, p.base_decode_time, table);
  p.base_decode_time += t;
  mp4::write_mdat_header(head, data);
  if (auto r = emit(head); !r) return r;
  for (const auto& s : samples) {
    if (auto r = emit(s.data); !r) return r;
  }
  return hand_over();
}

// Leaves neither a part nor a pending sample, whether or not the writes succeed, so a second call
// does nothing and a later key frame can open a new part.
Status Recorder::finish_recording_part() {
  std::optional<Sample> last = std::exchange(pending_, std::nullopt);
  if (!part_) return {};
  std::unique_ptr<Part> part;
  Status result;
  if (!part_->failed) {
    if (last) {
      last->duration_us = kLastSampleUs;
      result = append(std::move(*last));
    }
    if (result) result = flush_fragment();
  }
  // Taken out only now because `append` and `flush_fragment` work on `part_`; the file closes when
  // this local goes away.
  part = std::move(part_);
  if (!part->failed) {
    // Whatever still sits in the buffer goes to the file, errors ignored.
    if (!part->buffer.empty()) (void)part->out->write(part->buffer);
    if (result) TLOG_INFO(kRecordLog, "recording saved", log::field("path", part->path.string()));
  }
  return result;
}

}  // namespace tessary::link
