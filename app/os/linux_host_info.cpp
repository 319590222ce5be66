#include "app/os/host_info.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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
    std::error_code ec;
    auto real_base = std::filesystem::canonical(base, ec);
    if (ec) return std::nullopt;
    // Non-blocking: a FIFO under the name must not hold the caller.
    int fd = ::open((base / rel).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    // Where the open really led, whatever links were on the way.
    auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    bool inside = !ec && real.string().starts_with((real_base / "").string());
    if (inside && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
        static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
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
    ::close(fd);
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
