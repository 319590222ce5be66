#pragma once
// Files that arrive from the peer: uploads on the host, downloads on the controller. Both sides
// turn the peer's name into one safe file name, write under a hidden temporary name that no
// other transfer can share, and move the finished file to the first free name without ever
// replacing a file that is already there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary::link {

// Prefix of every temporary transfer file; listings hide names that begin with it.
inline constexpr std::string_view kTempPrefix = ".corvantis-";

// One usable file name from the peer's: the part after the last '/' or '\', at most 255
// characters, characters that names can't hold replaced by '_', no trailing spaces or dots, no
// leading white space, no device name; "arquivo" when nothing is left. Invalid UTF-8 becomes
// U+FFFD first. Pure.
std::string sanitize_file_name(std::string_view name);

// The longest name, in bytes, that `folder` accepts (255 when the system won't say).
std::size_t folder_name_max(const std::filesystem::path& folder);

// Cuts `s` to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes);

// folder / name when nothing is there, else the first free folder / "{stem} ({n}){ext}" for
// n = 1, 2, ... The extension starts at the last '.', unless that is the first character. The
// stem is cut at a character boundary so that each candidate fits the folder's name limit.
// A free answer is only a hint: the caller creates or moves with a call that refuses to
// replace (`move_to_free_name`).
std::filesystem::path free_file_path(const std::filesystem::path& folder, std::string_view name);
// The same inside the open folder `dir`: the free name alone.
std::string free_file_name_at(int dir, std::string_view name);

// Creates `folder` with every missing parent. The error names the folder:
// "can't create {folder}: {system message}".
Status create_folders(const std::filesystem::path& folder);

// The temporary file of a transfer: created exclusively (never through a link, never an
// existing file), mode 0600, removed by its owner when the transfer doesn't end in a save. It
// keeps its folder open, so the final move and the clean-up act on the folder it was made in
// even when a path above it changes.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& o) noexcept { *this = std::move(o); }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the descriptors; the file stays on disk (see discard()).
  ~TempFile();

  int fd() const { return fd_; }
  // The folder's descriptor and the file's name in it.
  int dir() const { return dir_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Appends all of `data`, repeating interrupted and short writes.
  Status write_all(const void* data, std::size_t len);
  void close();
  // Closes and deletes the file; errors are ignored.
  void discard();

 private:
  friend Result<TempFile> create_temp_file_at(int dir, const std::filesystem::path& folder, std::uint32_t id);
  int fd_ = -1;
  int dir_ = -1;
  std::string name_;
  std::filesystem::path path_;
};

// Creates folder / ".corvantis-{id}-{pid}-{16 hex digits}.part" with O_CREAT|O_EXCL|O_NOFOLLOW,
// drawing new digits when the name is taken. The folder must exist. The error names the path:
// "can't create {path}: {system message}".
Result<TempFile> create_temp_file(const std::filesystem::path& folder, std::uint32_t id);
// The same in the open folder `dir`, whose path is `folder`.
Result<TempFile> create_temp_file_at(int dir, const std::filesystem::path& folder, std::uint32_t id);

// Deletes temporary transfer files that a killed process left in `folder`: regular files named
// as create_temp_file names them, last changed before `before`, whose process (the pid in the
// name) `alive` says is gone. Nothing is followed through a link. Returns how many went.
std::size_t sweep_stale_temp_files(const std::filesystem::path& folder, std::filesystem::file_time_type before,
                                   const std::function<bool(long pid)>& alive);
// Whether a process of that pid exists (whoever's it is).
bool process_exists(long pid);

// Everything written reaches the disk.
Status flush_temp_file(TempFile& file);
// The flushed file gets the permissions the user's umask allows and is renamed to the first
// free name for `name` in its own folder, never replacing anything that appears meanwhile (the
// next free name is taken instead). Closes `file`; on failure the temporary file is left for
// the caller to discard. Returns the final path.
Result<std::filesystem::path> publish_temp_file(TempFile& file, std::string_view name);
// Both, as the controller saves a download.
Result<std::filesystem::path> save_temp_file(TempFile& file, std::string_view name);

// Renames `from` to `to` unless something is already there (then the errno is EEXIST):
// renameat2 with RENAME_NOREPLACE, or link and unlink where the file system doesn't offer it.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
Status rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Renames `from` to the first free name in `folder` for `name`, never replacing.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& folder,
                                                std::string_view name);

// The process's umask, read without changing it.
unsigned current_umask();

}  // namespace tessary::link
