#pragma once
// The host's file-system calls for listings and downloads, made relative to open folder
// descriptors (openat, fstatat, fdopendir) so that what was opened is what gets read. Paths
// come from the peer: one holding a NUL would name another file through the C calls, so it is
// refused; a FIFO or device would block a file thread that no abort reaches, so files are
// opened without blocking and anything but a regular file or a folder is refused.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary::link {

// An owned descriptor.
class FileFd {
 public:
  FileFd() = default;
  explicit FileFd(int fd) : fd_(fd) {}
  FileFd(FileFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileFd& operator=(FileFd&& o) noexcept;
  ~FileFd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// EINVAL's message for a path with a NUL byte, success otherwise.
Status check_path_text(std::string_view path);

// A file opened for a download, with its size.
struct ReadableFile {
  FileFd fd;
  std::uint64_t size = 0;
};
// Opens `path` for reading. A folder is "it's a folder"; anything else that isn't a regular
// file is "it isn't a regular file"; other failures are the system's message.
Result<ReadableFile> open_readable_file(const std::string& path);
// Up to `len` bytes; 0 at the end of the file.
Result<std::size_t> read_some(int fd, void* buf, std::size_t len);

// Whether `path` is a folder, following links.
bool is_folder(const std::string& path);

// One folder being enumerated.
class FolderReader {
 public:
  static Result<FolderReader> open(const std::string& path);
  FolderReader(FolderReader&& o) noexcept : dir_(o.dir_) { o.dir_ = nullptr; }
  FolderReader& operator=(FolderReader&&) = delete;
  ~FolderReader();

  struct Entry {
    const char* name;  // valid until the next call
    unsigned char type;  // DT_*
  };
  // The next entry other than "." and ".."; nothing at the end (or when reading fails).
  std::optional<Entry> next();
  // The entry's metadata following links; without that, the entry's own (a broken link's).
  bool stat_entry(const char* name, struct stat& st) const;

 private:
  explicit FolderReader(DIR* d) : dir_(d) {}
  DIR* dir_ = nullptr;
};

}  // namespace tessary::link
