/*
 * Turns a peer's file name into one usable name, picks a free variant of it in a folder, and
 * carries a transfer from hidden temporary file to final name. A save runs create_temp_file,
 * write_all, flush_temp_file and publish_temp_file in that order, since publishing closes the
 * descriptor that writing and flushing need. Names are looked up and renamed relative to open
 * folder descriptors. The look for a free name is only a guess; the rename that refuses to replace
 * decides, and move_into looks again after a collision. sweep_stale_temp_files recognises
 * leftovers by the same name pattern that create_temp_file_at writes.
 */
#include "link/files/received.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessary::link {
namespace fs = std::filesystem;

namespace {

// Matches the whole stem by length first, so "nul1" and "LPT10" are ordinary names while "com0"
// and "lpt1" are reserved. Only ASCII letters are folded to upper case.
bool is_reserved_device(std::u32string_view stem) {
  auto up = [](char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  auto is = [&](std::string_view word) {
    if (stem.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (up(stem[i]) != static_cast<char32_t>(word[i])) return false;
    return true;
  };
  if (stem.size() == 3) return is("CON") || is("PRN") || is("AUX") || is("NUL");
  if (stem.size() == 4) return (is("COM") || is("LPT")) && stem[3] >= '0' && stem[3] <= '9';
  return false;
}

// The link itself is examined, not its target, so a dangling link counts as taken. Any fstatat
// failure reads as free, which leaves the verdict to the later rename.
bool exists_at(int dir, const std::string& leaf) {
  struct stat st;
  return ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A folder held open only to name things in it.
int open_folder(const fs::path& folder) { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Owns one descriptor and closes it at the end of the scope. It accepts a negative value, so
// callers wrap the result of open directly and test fd afterwards; copying is deleted because two
// owners would close the same descriptor twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Splits at the last '.', unless that dot is the name's first character.
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
  // The extension keeps its dot, so stem and extension joined give the name back: "archive.tar.gz"
  // splits into "archive.tar" and ".gz", and ".bashrc" is all stem.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Only the stem gives up bytes; number and extension survive whole. With a limit of 255, ".txt"
// and n = 1, the suffix " (1)" takes 4 bytes and the extension 4, leaving 247 for the stem; a stem
// of two-byte characters then keeps 123 of them, 246 bytes.
std::string candidate(std::string_view stem, std::string_view ext, std::uint64_t n, std::size_t name_max) {
  std::string suffix = n == 0 ? std::string() : fmt::format(" ({})", n);
  // An extension so long that it leaves no room for a stem is treated as part of the stem.
  if (ext.size() + suffix.size() + 1 > name_max) {
    std::string whole = std::string(stem) + std::string(ext);
    std::size_t room = name_max > suffix.size() ? name_max - suffix.size() : 0;
    return std::string(cut_utf8(whole, room)) + suffix;
  }
  // Can't wrap below zero: the test above has left at least one byte for the stem.
  std::size_t room = name_max - suffix.size() - ext.size();
  return std::string(cut_utf8(stem, room)) + suffix + std::string(ext);
}

}  // namespace

std::string sanitize_file_name(std::string_view raw) {
  std::u32string cs = utf8_to_u32(raw);
  // The path is cut off before the length limit applies, so a long folder part can't use up the
  // 255 characters. "dir/" leaves nothing here and ends as "arquivo".
  if (auto cut = cs.find_last_of(U"/\\"); cut != std::u32string::npos) cs.erase(0, cut + 1);
  // Counts code points, not bytes; candidate later cuts to the folder's byte limit.
  if (cs.size() > 255) cs.resize(255);
  for (auto& c : cs) {
    bool bad = c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c < 0x20 ||
               (c >= 0x7F && c <= 0x9F);
    if (bad) c = '_';
  }
  while (!cs.empty() && (cs.back() == ' ' || cs.back() == '.')) cs.pop_back();
  std::size_t lead = 0;
  while (lead < cs.size() && is_unicode_white_space(cs[lead])) ++lead;
  // Trailing characters went first, so a name of spaces alone is already empty here.
  std::u32string result = cs.substr(lead);
  if (result.empty() || result == U"." || result == U"..") return "arquivo";
  std::u32string_view stem = result;
  // The device check stops at the first dot, unlike split_ext, which uses the last: "aux.tar.gz"
  // has the stem "aux" and becomes "_aux.tar.gz". The added '_' can bring the result to 256
  // characters.
  if (auto dot = stem.find(U'.'); dot != std::u32string_view::npos) stem = stem.substr(0, dot);
  return (is_reserved_device(stem) ? "_" : "") + u32_to_utf8(result);
}

std::size_t folder_name_max(const fs::path& folder) {
  long v = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return v > 0 ? static_cast<std::size_t>(v) : 255;
}

std::string_view cut_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte to be dropped, and it exists because s is longer than max_bytes. While
  // it is a continuation byte the cut lies inside a character, so it moves back to that
  // character's lead byte. "aãb" cut to 2 bytes steps from 2 to 1 and gives "a".
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string free_file_name_at(int dir, std::string_view name) {
  long v = ::fpathconf(dir, _PC_NAME_MAX);
  std::size_t name_max = v > 0 ? static_cast<std::size_t>(v) : 255;
  auto [stem, ext] = split_ext(name);
  // n = 0 tries the plain name; numbering starts at 1.
  for (std::uint64_t n = 0;; ++n) {
    std::string leaf = candidate(stem, ext, n, name_max);
    if (!exists_at(dir, leaf)) return leaf;
  }
}

fs::path free_file_path(const fs::path& folder, std::string_view name) {
  Fd dir(open_folder(folder));
  // A folder that can't be opened holds nothing yet: the name itself is free, cut to fit.
  if (dir.fd < 0) return folder / candidate(split_ext(name).first, split_ext(name).second, 0, 255);
  return folder / free_file_name_at(dir.fd, name);
}

Status create_folders(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error here, so repeated calls succeed.
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::os_code(ec.value()).context(fmt::format("can't create {}", folder.string())));
  return {};
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The descriptors held so far are closed, but their file isn't deleted. The source is left
    // with -1 in both, so its destructor closes nothing. The move constructor also comes through
    // here and relies on the members' -1 defaults.
    close();
    if (dir_ >= 0) ::close(dir_);
    fd_ = std::exchange(o.fd_, -1);
    dir_ = std::exchange(o.dir_, -1);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
  }
  return *this;
}

TempFile::~TempFile() {
  close();
  if (dir_ >= 0) ::close(dir_);
}

Status TempFile::write_all(const void* data, std::size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are offered again. After a short
      // write, say 4 of 10 bytes, the loop goes on with the remaining 6.
      if (errno == EINTR) continue;
      return fail(Error::os_code(errno));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TempFile::discard() {
  close();
  // Deletes relative to the open folder, so a folder renamed meanwhile doesn't matter. Clearing
  // the name afterwards keeps a second call from deleting anything.
  if (dir_ >= 0 && !name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  name_.clear();
  path_.clear();
}

Result<TempFile> create_temp_file_at(int dir, const fs::path& folder, std::uint32_t id) {
  // Sixty-four random bits make a collision with another transfer of the same id and process
  // practically impossible; the exclusive create makes it harmless anyway.
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return fail(Error::os("getrandom", errno));
    // temp_file_pid parses this pattern, so the two must change together. The zero padding
    // matters: it accepts exactly 16 hex digits.
    std::string leaf = fmt::format("{}{}-{}-{:016x}.part", kTempPrefix, id, ::getpid(), r);
    int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempFile t;
      t.fd_ = fd;
      // The file gets its own copy of the folder descriptor, because create_temp_file closes the
      // one it passed in on return.
      t.dir_ = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
      t.name_ = std::move(leaf);
      t.path_ = folder / t.name_;
      return t;
    }
    // Only a taken name is worth another draw; other errors would come back with new digits too.
    if (errno != EEXIST) return fail(Error::os_code(errno).context(fmt::format("can't create {}", (folder / leaf).string())));
  }
  return fail(Error::os_code(EEXIST).context(fmt::format("can't create a temporary file in {}", folder.string())));
}

Result<TempFile> create_temp_file(const fs::path& folder, std::uint32_t id) {
  Fd dir(open_folder(folder));
  if (dir.fd < 0) return fail(Error::os_code(errno).context(fmt::format("can't create a temporary file in {}", folder.string())));
  return create_temp_file_at(dir.fd, folder, id);
}

namespace {

// The pid in ".corvantis-{id}-{pid}-{16 hex}.part"; nullopt for any other name.
std::optional<long> temp_file_pid(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(".part")) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(5);
  auto digits = [](std::string_view s, std::string_view set) {
    return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
  };
  // After prefix and suffix are gone, "2-4194304-0123456789abcdef" remains: id up to the first
  // dash, pid up to the second, random digits after it.
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !digits(name.substr(0, dash), "0123456789")) return std::nullopt;
  name.remove_prefix(dash + 1);
  dash = name.find('-');
  // Ten digits at most keep the number within a 64-bit long, so std::stol doesn't throw.
  if (dash == std::string_view::npos || dash > 10) return std::nullopt;
  std::string_view pid = name.substr(0, dash), random = name.substr(dash + 1);
  if (!digits(pid, "0123456789") || random.size() != 16 || !digits(random, "0123456789abcdef")) return std::nullopt;
  return std::stol(std::string(pid));
}

}  // namespace

// Signal 0 delivers nothing and only checks the target. EPERM means the process exists but belongs
// to someone else. Zero and negative pids are ruled out because kill would take them as process
// groups.
bool process_exists(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::size_t sweep_stale_temp_files(const fs::path& folder, fs::file_time_type before,
                                   const std::function<bool(long pid)>& alive) {
  // Listing needs a readable descriptor; the O_PATH kind from open_folder can't be read. Once
  // fdopendir succeeds the stream owns it and closedir closes it.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  // File times and st_mtim use different clocks, so the limit is converted once to the system
  // clock.
  const auto limit = std::chrono::file_clock::to_sys(before);
  std::size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    auto pid = temp_file_pid(e->d_name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The age test comes first, so alive is asked only about files old enough to go.
    if (changed >= limit || alive(*pid)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

unsigned current_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "Umask:\t0022". std::stoul skips the tab and reads octal, giving 022.
    // The umask call itself could only tell the value by setting a new one for the whole process.
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

Status rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // These codes say the flag isn't supported; others, EEXIST among them, are real answers and go
  // to the caller.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(Error::os_code(err));
  // File systems without the flag: a hard link refuses an existing name just the same.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return fail(Error::os_code(errno));
  ::unlinkat(from_dir, from.c_str(), 0);
  return {};
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

namespace {

// Each EEXIST means a file appeared at the name just chosen; the next look finds it taken.
Result<std::string> move_into(int from_dir, const std::string& from, int dir, std::string_view name) {
  // The bound ends the loop with EEXIST if other writers keep taking each chosen name.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string leaf = free_file_name_at(dir, name);
    auto r = rename_no_replace_at(from_dir, from, dir, leaf);
    if (r) return leaf;
    if (r.error().os_errno() != EEXIST) return fail(std::move(r.error()));
  }
  return fail(Error::os_code(EEXIST));
}

// Only the temporary file is private; the saved one gets what the user's umask allows.
Status make_public(TempFile& file) {
  // With a umask of 022 this gives 0644. It needs the open descriptor, so it precedes the close,
  // and it runs before the rename, so the final name never shows up with mode 0600.
  if (::fchmod(file.fd(), 0666 & ~current_umask()) != 0) return fail(Error::os_code(errno));
  file.close();
  return {};
}

}  // namespace

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder, std::string_view name) {
  Fd dir(open_folder(folder));
  if (dir.fd < 0) return fail(Error::os_code(errno));
  auto leaf = move_into(AT_FDCWD, from.string(), dir.fd, name);
  if (!leaf) return fail(std::move(leaf.error()));
  return folder / *leaf;
}

Status flush_temp_file(TempFile& file) {
  if (::fsync(file.fd()) != 0) return fail(Error::os_code(errno));
  return {};
}

Result<fs::path> publish_temp_file(TempFile& file, std::string_view name) {
  if (auto r = make_public(file); !r) return fail(std::move(r.error()));
  // Source and target share one folder, so the rename stays within a directory.
  auto leaf = move_into(file.dir(), file.name(), file.dir(), name);
  if (!leaf) return fail(std::move(leaf.error()));
  return file.path().parent_path() / *leaf;
}

Result<fs::path> save_temp_file(TempFile& file, std::string_view name) {
  // Flushing first means the final name appears only once fsync has succeeded.
  if (auto r = flush_temp_file(file); !r) return fail(std::move(r.error()));
  return publish_temp_file(file, name);
}

}  // namespace tessary::link
