#include "app/os/host_info.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessary::app::os {
namespace {

class SystemHostInfo final : public HostInfoSource {
 public:
  std::optional<std::string> env(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  std::string hostname() const override {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
  }
  std::optional<std::string> read_file(const std::filesystem::path& p) const override {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::optional<std::string> read_user_file(const std::filesystem::path& base, const std::filesystem::path& rel,
                                            unsigned uid, std::size_t max_bytes) const override {
    int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    // The name is the user's to change: it is looked up beneath the base with no link followed,
    // and held without being opened (a FIFO or a device opened by root can act on the open
    // alone) until the descriptor shows a small regular file of the user's.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int held = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
    ::close(dir);
    if (held < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(held, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
        static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
      // Opened again through the held descriptor: the same file, whatever its name holds now.
      int fd = ::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat again {};
      if (fd >= 0 && ::fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
        std::string text;
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) {
            if (n == 0) out = std::move(text);
            break;
          }
          text.append(buf, static_cast<std::size_t>(n));
        }
      }
      if (fd >= 0) ::close(fd);
    }
    ::close(held);
    return out;
  }
  unsigned uid() const override { return ::geteuid(); }
  std::optional<std::filesystem::path> passwd_home() const override {
    struct passwd pw{};
    struct passwd* out = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &out) != 0 || !out || !out->pw_dir || !*out->pw_dir)
      return std::nullopt;
    return std::filesystem::path(out->pw_dir);
  }
  std::filesystem::path temp_dir() const override {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
  }
};

}  // namespace

std::shared_ptr<const HostInfoSource> system_host_info() {
  static auto s = std::make_shared<const SystemHostInfo>();
  return s;
}

}  // namespace tessary::app::os
