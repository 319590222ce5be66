/*
 * Holds the process-wide answer to who is at the console, as a source that can be replaced under a
 * mutex. The sources made here don't change once built, so a new user means installing a new
 * source. Callers get a shared_ptr and may go on using the one they hold after a replacement.
 */
#include "app/os/console_user.h"

#include <pwd.h>

#include <mutex>
#include <vector>

namespace tessary::app::os {
namespace {

class NobodyKnown final : public ConsoleUserSource {
 public:
  std::optional<ConsoleUser> console_user() const override { return std::nullopt; }
};

class KnownUser final : public ConsoleUserSource {
 public:
  explicit KnownUser(ConsoleUser u) : u_(std::move(u)) {}
  std::optional<ConsoleUser> console_user() const override { return u_; }

 private:
  ConsoleUser u_;
};

std::mutex g_mu;
std::shared_ptr<const ConsoleUserSource> g_source;

}  // namespace

std::shared_ptr<const ConsoleUserSource> console_user_source() {
  std::lock_guard lock(g_mu);
  // Made on first use, and again after set_console_user_source(nullptr).
  if (!g_source) g_source = std::make_shared<const NobodyKnown>();
  return g_source;
}

void set_console_user_source(std::shared_ptr<const ConsoleUserSource> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

std::shared_ptr<const ConsoleUserSource> console_user_of(unsigned uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A missing account is reported as success with `found` null, so both are checked.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::make_shared<const NobodyKnown>();
  return std::make_shared<const KnownUser>(ConsoleUser{pw.pw_name, uid, pw.pw_dir});
}

std::shared_ptr<const ConsoleUserSource> console_user_of_session(std::optional<unsigned> uid,
                                                                 const std::optional<std::string>& session_class) {
  // An unknown class isn't a greeter: uid 1000 with no class is still looked up.
  if (!uid || *uid == 0 || session_class == "greeter") return std::make_shared<const NobodyKnown>();
  return console_user_of(*uid);
}

}  // namespace tessary::app::os
