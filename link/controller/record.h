#pragma once
// The session recorder: H.264 video records become fragmented MP4 files. A part holds one
// decoder configuration, so a change of the stream's SPS starts the next part; fragments begin
// at key frames and are written as they close, so a crash loses at most the fragment being
// collected.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::link {

// Where a part's bytes go. Writes are whole: a short write is repeated inside.
class RecordOutput {
 public:
  virtual ~RecordOutput() = default;
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

// Where parts are created. create_new never opens an existing entry: a taken name fails with
// the errno EEXIST so that the recorder takes the next one.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  virtual Status create_folder(const std::filesystem::path& folder) = 0;
  virtual Result<std::unique_ptr<RecordOutput>> create_new(const std::filesystem::path& path) = 0;
  virtual std::size_t name_max(const std::filesystem::path& folder) = 0;
};

// Files on disk: O_CREAT|O_EXCL|O_NOFOLLOW, with the user's umask.
std::shared_ptr<RecordStore> disk_record_store();

// Files in memory, for tests and fuzzing: every byte written, and a budget after which writes
// fail with ENOSPC.
class MemoryRecordStore : public RecordStore {
 public:
  Status create_folder(const std::filesystem::path&) override { return {}; }
  Result<std::unique_ptr<RecordOutput>> create_new(const std::filesystem::path& path) override;
  std::size_t name_max(const std::filesystem::path&) override { return 255; }

  // Writes beyond this many bytes in all (counted over every file) fail.
  void fail_after(std::uint64_t bytes) { budget_ = bytes; }
  // Names that count as taken.
  void occupy(const std::filesystem::path& path) { files_[path]; }
  const std::map<std::filesystem::path, std::vector<std::uint8_t>>& files() const { return files_; }

 private:
  friend class MemoryOutput;
  std::map<std::filesystem::path, std::vector<std::uint8_t>> files_;
  std::uint64_t written_ = 0;
  std::uint64_t budget_ = UINT64_MAX;
};

// The file-name stem of a recording: at most 120 characters, characters that file names can't
// hold become '-', white space trimmed, trailing dots removed; "gravacao" when empty.
std::string sanitize_recording_name(std::string_view text);

inline constexpr std::size_t kRecordBuffer = 256 * 1024;
// The sub-folder of the console's base folder that holds a session's recordings.
inline constexpr std::string_view kRecordingsFolder = "Gravações";

class Recorder {
 public:
  Recorder(std::filesystem::path folder, std::string name, std::shared_ptr<RecordStore> store = disk_record_store());
  ~Recorder();  // closes as close() does
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // One media record from the host. Anything but H.264 video with a usable header is ignored;
  // an error is an I/O error of the part being written.
  Status write_record(std::span<const std::uint8_t> record);
  // Ends the open part, if any: its last sample (33,333 µs) and fragment are written.
  Status finish_recording_part();
  // finish_recording_part with its error ignored.
  void close();

  // Every part created, oldest first.
  const std::vector<std::filesystem::path>& parts() const { return parts_; }

 private:
  struct Sample {
    std::vector<std::uint8_t> data;  // NAL units, each after its u32 big-endian length
    std::uint64_t capture_us = 0;
    bool key = false;
    std::uint64_t duration_us = 0;
  };
  struct Part;

  Status open_part(std::uint16_t width, std::uint16_t height);
  Status append(Sample s);
  Status flush_fragment();
  Status emit(std::span<const std::uint8_t> bytes);
  Status hand_over();

  std::filesystem::path folder_;
  std::string name_;
  std::shared_ptr<RecordStore> store_;
  std::uint32_t part_counter_ = 0;
  std::vector<std::filesystem::path> parts_;
  std::optional<std::vector<std::uint8_t>> sps_, pps_;
  std::optional<Sample> pending_;
  std::unique_ptr<Part> part_;
};

// A session's recorder slot: filled while the technician records.
struct RecorderSlot {
  std::mutex mu;
  std::unique_ptr<Recorder> recorder;
};

// Takes the recorder out of the slot, ends it, and returns the parts it wrote.
std::vector<std::filesystem::path> close_recorder(std::unique_ptr<Recorder> recorder);

}  // namespace tessary::link
