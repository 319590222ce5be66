#pragma once
// Quick support: whether this start runs for it, its private data directory, and the snapshot
// of the host status that its window shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/host_shared.h"

namespace tessary::app::shell {

// Quick support when the copy isn't installed, when an argument is exactly "--quick", or when the
// executable's stem, lower-cased, contains "suporte", "quick", "rapido" or "rápido". `args` holds
// the program path first; `exe` is the executable's path when known.
bool quick_decision(bool installed, std::span<const std::string> args, const std::optional<std::filesystem::path>& exe);

// The executable in a service's registered command line, white space (Unicode's) trimmed: after
// a leading double quote up to the next one (or to the end without one), otherwise the text
// before the first " --", trimmed again. Empty when there is none.
std::string exe_from_command_line(std::string_view line);

// Decided once per process (the first caller's answer counts). When quick, makes
// `runtime_dir`/corvantis-quick-<pid> (0700), points config.toml there and logs it.
bool detect_quick_mode(bool installed, std::span<const std::string> args,
                       const std::optional<std::filesystem::path>& exe, const std::filesystem::path& runtime_dir);
std::optional<std::filesystem::path> quick_dir();
// At exit: removes the quick-support directory once; a failure is a warning.
void remove_quick_dir();

struct QuickStatus {
  bool online = false;
  std::optional<std::uint32_t> code;
  std::optional<std::string> pairing;
  std::vector<std::string> technicians;
  std::size_t waiting = 0;
  friend bool operator==(const QuickStatus&, const QuickStatus&) = default;
};

QuickStatus quick_status_snapshot(const state::StatusView& v);
// `"code":` followed by the number or null.
void json_entry_code(std::string& out, const std::optional<std::uint32_t>& code);
// {"online":…,"code":…,"pairing":…,"technicians":[…],"waiting":…} without spaces.
void write_quick_status_json(std::string& out, const QuickStatus& q);

}  // namespace tessary::app::shell
