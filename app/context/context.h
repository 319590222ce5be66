#pragma once
// The application context handed to the web-view layer before any window exists: identity,
// policies, development settings, icons, the access-control list of the framework's own
// commands and the embedded asset table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/assets.h"
#include "base/error.h"

namespace tessary::app::context {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH", each a decimal without leading zeros; no pre-release or build part.
Result<Version> parse_version(std::string_view text);

struct Package {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  std::string name;
  std::string description;
  std::vector<std::string> authors;
};

// One grant of a framework command: local pages only, one window-label glob, no scope.
struct Grant {
  bool local_only = true;
  std::string window;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Context {
  Package package;
  std::string csp;      // release policy
  std::string dev_csp;  // development policy
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::optional<Icon> default_icon;
  std::map<std::string, std::vector<Grant>, std::less<>> acl;  // "plugin:group|command"
  const AssetTable* assets = nullptr;
};

Result<Context> generate_context(const AssetTable& assets);

// "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// The framework's check of one of its own commands against the calling window's label.
bool admits(const Context& ctx, std::string_view key, std::string_view label);

struct Served {
  std::string body;
  std::string_view content_type;
  std::optional<std::string> csp;  // set for HTML answers
};

// Answers a request path from the table; unknown paths get the document shell.
std::optional<Served> serve(const Context& ctx, std::string_view path);

}  // namespace tessary::app::context
