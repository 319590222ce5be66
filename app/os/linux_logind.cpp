// logind back end of the console session: seat0's active session, its X display, and the X
// authority the session's own processes use.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <systemd/sd-login.h>

#include "app/os/console_session.h"
#include "app/os/host_info.h"
#include "base/log.h"

namespace tessary::app::os {
namespace {

// logind names sessions "2", or "c1" for those it made itself (greeters): numbers for the
// service, with the second kind kept apart from the first.
std::optional<std::uint32_t> session_number(const std::string& name) {
  std::string digits = name;
  std::uint32_t high = 0;
  if (!digits.empty() && digits[0] == 'c') {
    digits.erase(0, 1);
    // A bit of its own keeps the two kinds apart: "1" becomes 1 and "c1" becomes 0x40000001.
    high = 0x40000000;
  }
  // Nine digits give at most 999999999, which is below 0x40000000, so a number can't reach the
  // marker bit and stoul can't overflow.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::uint32_t n = high | static_cast<std::uint32_t>(std::stoul(digits));
  if (n == 0 || n == 0xFFFFFFFF) return std::nullopt;
  return n;
}

// The way back from session_number, for asking logind about an id: 0x40000001 gives "c1", 2 gives
// "2".
std::string session_name(std::uint32_t id) {
  if (id & 0x40000000) return fmt::format("c{}", id & ~0x40000000u);
  return std::to_string(id);
}

// Takes over a string that sd-login allocated and frees it; null becomes "". The pointer must not
// be used afterwards.
std::string take(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// lstat looks at the name itself, so a symbolic link is refused even when it points to a file of
// the user's. The answer holds for this moment only; read_xauthority checks again when it reads.
bool owned_regular_file(const std::string& path, uid_t uid) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

// The environment in /proc is a run of strings separated by NUL. A process that has exited or
// can't be read gives empty text and so "". The first XAUTHORITY entry decides, and its path
// counts only if the file belongs to `uid`.
std::string xauthority_of(pid_t pid, uid_t uid) {
  std::ifstream env(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    std::string_view var(all.data() + at, end - at);
    if (var.starts_with("XAUTHORITY=")) {
      std::string path(var.substr(11));
      return owned_regular_file(path, uid) ? path : std::string();
    }
    at = end + 1;
  }
  return {};
}

// XAUTHORITY from the environment of a process in the session, else the user's ~/.Xauthority.
std::string find_xauthority(const std::string& session, uid_t uid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Processes are the entries with all-digit names; "self" or "meminfo" would make stol throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    char* s = nullptr;
    // Fails for a process outside any session, or one that ended since the listing.
    if (::sd_pid_get_session(pid, &s) < 0) continue;
    if (take(s) != session) continue;
    // An unusable value doesn't end the search, as another process of the session may have a good
    // one.
    if (auto x = xauthority_of(pid, uid); !x.empty()) return x;
  }
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) {
    std::string path = std::string(found->pw_dir) + "/.Xauthority";
    if (owned_regular_file(path, uid)) return path;
  }
  return {};
}

class Logind final : public SessionSource {
 public:
  std::expected<ConsoleSession, std::string> active() override {
    std::string why;
    auto s = look(why);
    if (!s) return std::unexpected(std::move(why));
    return *s;
  }

  bool alive(std::uint32_t id) override {
    char* state = nullptr;
    if (::sd_session_get_state(session_name(id).c_str(), &state) < 0) return false;
    // A session that is "closing" has been logged out but may still have processes; it counts as
    // gone.
    return take(state) != "closing";
  }

 private:
  // Each step needs the one before it: the active session, its number, the X11 type, the display,
  // then the authority file. The first that fails puts its reason in `why` and ends the look.
  std::optional<ConsoleSession> look(std::string& why) {
    char* name = nullptr;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &name, &uid) < 0 || !name) {
      why = "no active session on seat0";
      return std::nullopt;
    }
    std::string session = take(name);
    auto id = session_number(session);
    if (!id) {
      why = fmt::format("session {} has no usable number", session);
      return std::nullopt;
    }
    char* type = nullptr;
    if (::sd_session_get_type(session.c_str(), &type) < 0 || take(type) != "x11") {
      why = fmt::format("session {} isn't an X11 session", session);
      return std::nullopt;
    }
    char* display = nullptr;
    std::string d = ::sd_session_get_display(session.c_str(), &display) < 0 ? std::string() : take(display);
    if (d.empty()) {
      why = fmt::format("session {} has no X display", session);
      return std::nullopt;
    }
    // Looked up again only when the session changes or its file went away.
    if (session != cached_session_ || !owned_regular_file(cached_xauth_, uid)) {
      // An empty result is stored too, but the ownership check fails on an empty path, so the next
      // call searches again and finds a file that appears later.
      cached_session_ = session;
      cached_xauth_ = find_xauthority(session, uid);
    }
    const std::string& xauth = cached_xauth_;
    if (xauth.empty()) {
      why = fmt::format("session {} has no X authority file of its user", session);
      return std::nullopt;
    }
    // The runtime directory is composed from the uid, /run/user/1000 for uid 1000, without
    // checking that it exists.
    return ConsoleSession{*id, uid, d, xauth, fmt::format("/run/user/{}", uid)};
  }

  // The session name and the file found for it, always set together. They have no lock, so calls
  // to active() on one object must not overlap.
  std::string cached_session_, cached_xauth_;
};

}  // namespace

std::unique_ptr<SessionSource> logind_session_source() { return std::make_unique<Logind>(); }

std::expected<std::string, std::string> read_xauthority(const ConsoleSession& s) {
  // A file of a few cookies; one grown with every host name a laptop had is still far below.
  constexpr std::size_t kMaxBytes = 1 << 20;
  const std::filesystem::path p(s.xauthority);
  std::optional<std::string> cookies;
  // The directory becomes the base, where links are followed, and the last part the name, where
  // they aren't. A path ending in a slash has no file name and is refused.
  if (p.is_absolute() && p.has_filename() && p.has_parent_path())
    cookies = system_host_info()->read_user_file(p.parent_path(), p.filename(), s.uid, kMaxBytes);
  if (!cookies)
    return std::unexpected(fmt::format("the X authority file {} isn't a regular file of the session's user of at most 1 MiB",
                                       s.xauthority));
  return std::move(*cookies);
}

std::optional<std::uint32_t> console_session_id() {
  char* name = nullptr;
  if (::sd_seat_get_active("seat0", &name, nullptr) < 0 || !name) return std::nullopt;
  return session_number(take(name));
}

std::optional<std::uint32_t> own_session_id() {
  // Pid 0 asks about the calling process.
  char* name = nullptr;
  if (::sd_pid_get_session(0, &name) < 0 || !name) return std::nullopt;
  return session_number(take(name));
}

}  // namespace tessary::app::os

namespace tessary::app::os {

std::optional<std::string> session_class(std::uint32_t id) {
  char* c = nullptr;
  // The id is turned back into logind's name, so results of console_session_id and own_session_id
  // can be passed as they are.
  if (::sd_session_get_class(session_name(id).c_str(), &c) < 0 || !c) return std::nullopt;
  return take(c);
}

}  // namespace tessary::app::os
