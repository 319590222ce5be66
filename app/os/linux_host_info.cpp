#include "app/os/host_info.h"

#include <pwd.h>
#include <unistd.h>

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
