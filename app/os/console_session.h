#pragma once
// The session at the computer's console, as the service needs it to run the agent there: its
// id, its user, its X display and X authority, and the user's runtime directory.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessary::app::os {

struct ConsoleSession {
  std::uint32_t id = 0;
  std::uint32_t uid = 0;
  std::string display;      // DISPLAY
  std::string xauthority;   // the X authority file
  std::string runtime_dir;  // the user's XDG_RUNTIME_DIR
  friend bool operator==(const ConsoleSession&, const ConsoleSession&) = default;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The console's session when an agent can run there; otherwise why not.
  virtual std::expected<ConsoleSession, std::string> active() = 0;
  // Whether the session still exists (it may have been closed or dropped since).
  virtual bool alive(std::uint32_t id) = 0;
};

// seat0's active session by logind. Only an X11 session with a display and an X authority file
// its user owns counts (a greeter's too).
std::unique_ptr<SessionSource> logind_session_source();

// The session's X authority file as its user has it, read by root without acting for the user:
// only a regular file that the session's user owns, of at most 1 MiB, whose own name is no link
// (links among the directories above it are followed, as `/var/run` is one). The agent gets a
// copy of root's; a user who later swaps the file for a FIFO, a device or a link to another
// file never has root open that.
std::expected<std::string, std::string> read_xauthority(const ConsoleSession& s);

// seat0's active session, whatever its kind; none when nobody's session holds the console.
std::optional<std::uint32_t> console_session_id();
// The session this process belongs to; none outside any session.
std::optional<std::uint32_t> own_session_id();
// logind's class of a session ("user", "greeter", ...); none when logind doesn't know it.
std::optional<std::string> session_class(std::uint32_t id);

}  // namespace tessary::app::os
