#pragma once
// Who is signed in at the computer's console. The host's agent runs as root, yet what it offers
// (the file browser's starting places, the folder for saved files) must be that person's, never
// root's own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessary::app::os {

struct ConsoleUser {
  std::string name;
  unsigned uid = 0;
  std::filesystem::path home;
};

class ConsoleUserSource {
 public:
  virtual ~ConsoleUserSource() = default;
  // The user of the active console session; nullopt when nobody is signed in or when this
  // process can't tell.
  virtual std::optional<ConsoleUser> console_user() const = 0;
};

// The source in use. Until the console-session source of the service exists, the default one
// knows nobody: a process run by a user then works with its own account, and root with none.
std::shared_ptr<const ConsoleUserSource> console_user_source();
// Replaces the source (tests, and the service once it follows console sessions); nullptr
// restores the default.
void set_console_user_source(std::shared_ptr<const ConsoleUserSource> source);

// The account `uid` as the console's user, its name and home from the password database; a
// source that knows nobody when there is no such account.
std::shared_ptr<const ConsoleUserSource> console_user_of(unsigned uid);

// The console's user for a session of `uid` whose logind class is `session_class`: nobody for
// root and for a sign-in screen (its account is the greeter's, not a person's), else that
// account.
std::shared_ptr<const ConsoleUserSource> console_user_of_session(std::optional<unsigned> uid,
                                                                 const std::optional<std::string>& session_class);

}  // namespace tessary::app::os
