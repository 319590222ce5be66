/*
 * Builds the application's context from fixed package data, the page policies, an icon and a table
 * of command grants, then answers questions against it. admits decides whether a window label may
 * use a command, by key lookup and pattern match. serve turns a request path into a body, going
 * through find_asset and decompress and adding a policy for HTML pages. The context keeps a
 * pointer to the asset table it was built from, so that table must outlive it.
 */
#include "app/context/context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "app/context/csp.h"
#include "base/log.h"

namespace tessary::app::context {
namespace {

constexpr std::string_view kContextLog = "tessary_lib::context";
constexpr std::string_view kShell = "/index.html";
// Linux has no icon-size metric; the size the metric gives on the reference platform.
constexpr std::uint32_t kLargeIcon = 32;

// The views point at string literals, so copying them is cheap and they never dangle.
struct GroupCommands {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The resolved grants of the framework's commands that the core default sets and the
// program's explicit grants admit, by group.
const std::vector<GroupCommands>& granted_commands() {
  static const std::vector<GroupCommands> kGroups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
        "start_dragging", "theme", "title", "toggle_maximize", "unminimize"}},
  };
  return kGroups;
}

// Flattens the groups into keys such as "plugin:window|minimize", each with the window patterns
// that may use it. The transparent comparator lets admits look up a string_view without building a
// string.
std::map<std::string, std::vector<Grant>, std::less<>> build_acl() {
  std::map<std::string, std::vector<Grant>, std::less<>> acl;
  const std::array<std::string_view, 4> main_only = {"minimize", "unminimize", "toggle_maximize",
                                                     "start_dragging"};
  for (const auto& g : granted_commands()) {
    for (auto cmd : g.commands) {
      std::string key = "plugin:" + std::string(g.group) + "|" + std::string(cmd);
      auto& grants = acl[key];
      bool only_main = g.group == "window" &&
                       std::find(main_only.begin(), main_only.end(), cmd) != main_only.end();
      // These four window commands go to the label "main" alone; the other commands are also
      // granted to "quick" and to labels such as "approval-7".
      if (only_main) {
        grants.push_back({true, "main"});
        continue;
      }
      grants.push_back({true, "approval-*"});
      grants.push_back({true, "main"});
      // Granted by the core default set and again explicitly to the console window.
      if (g.group == "window" && cmd == "is_fullscreen") grants.push_back({true, "main"});
      grants.push_back({true, "quick"});
    }
  }
  return acl;
}

// Wants an exact size and never scales. A 32-pixel image must hold 32 * 32 * 4 = 4096 bytes;
// widening to size_t before multiplying keeps a large size from wrapping in 32 bits.
Result<Icon> load_default_icon(const AssetTable& assets, std::uint32_t size) {
  for (const auto& img : assets.icons) {
    if (img.size != size) continue;
    if (img.rgba.size() != std::size_t{size} * size * 4) return std::unexpected(Error("the icon image is damaged"));
    return Icon{size, size, {img.rgba.begin(), img.rgba.end()}};
  }
  return std::unexpected(Error("no " + std::to_string(size) + "-pixel image in the application icon"));
}

}  // namespace

// Accepts exactly three dot-separated decimal numbers: "0.2.3" gives 0, 2 and 3, while "1.2",
// "01.2.3" and "1.2.3-rc" are errors.
Result<Version> parse_version(std::string_view text) {
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // A part must start with a digit, and a zero may not be followed by another digit, so "0"
    // passes and "01" does not.
    if (p == end || *p < '0' || *p > '9' || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) {
      return std::unexpected(Error("invalid version \"" + std::string(text) + "\""));
    }
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // With a leading digit already checked, this catches a number too large for 64 bits.
    if (ec != std::errc()) return std::unexpected(Error("invalid version \"" + std::string(text) + "\""));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::unexpected(Error("invalid version \"" + std::string(text) + "\""));
      ++p;
    }
  }
  if (p != end) return std::unexpected(Error("invalid version \"" + std::string(text) + "\""));
  return v;
}

// An unparsable version fails the whole call, but a missing or damaged icon only logs a warning
// and leaves default_icon unset.
Result<Context> generate_context(const AssetTable& assets) {
  Context ctx;
  ctx.package.product_name = "Corvantis";
  ctx.package.version_text = "0.2.3";
  auto v = parse_version(ctx.package.version_text);
  if (!v) return std::unexpected(std::move(v.error()).context("package version"));
  ctx.package.version = *v;
  ctx.package.identifier = "org.tessary.console";
  ctx.package.name = "tessary";
  ctx.package.description = "Tessary remote desktop client (controller and host in one program)";
  ctx.csp = release_csp();
  ctx.dev_csp = development_csp();
  ctx.dev_url = "http://localhost:1420/";
  ctx.frontend_dist = "../dist";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  auto icon = load_default_icon(assets, kLargeIcon);
  if (icon) {
    ctx.default_icon = std::move(*icon);
  } else {
    TLOG_WARN(kContextLog, "failed to load the default window icon from the application icon resource: {}",
              icon.error().to_string());
  }
  ctx.acl = build_acl();
  ctx.assets = &assets;
  return ctx;
}

// Matches the whole text, with * standing for any run of characters, even an empty one. For "a*b"
// on "abab", the star first takes nothing and b matches at index 1, but text is left over; the
// matcher goes back, lets the star take "ba", and matches the final b.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for window labels.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a * in the text cannot use up the pattern's star as
    // an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star take one more character and retry what follows it. Earlier stars need
      // no retry, since their shortest match leaves the most text for the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text ended too soon, as with "main" against "mai".
  return p == pattern.size();
}

// A key with no entry is denied. One matching grant is enough, so a repeated grant changes
// nothing.
bool admits(const Context& ctx, std::string_view key, std::string_view label) {
  auto it = ctx.acl.find(key);
  if (it == ctx.acl.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Grant& g) { return glob_match(g.window, label); });
}

// The binary search relies on files being sorted by path in string_view order; an unsorted table
// would make existing files look missing. The result points into the table.
const AssetFile* find_asset(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.files.begin(), table.files.end(), path,
                             [](const AssetFile& f, std::string_view p) { return f.path < p; });
  if (it == table.files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const AssetFile& file) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = file.brotli.size();
  const uint8_t* next_in = file.brotli.data();
  BrotliDecoderResult r;
  do {
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    // The decoder advances next_in and lowers avail_in itself, so both live outside the loop,
    // while the output buffer starts afresh on each pass.
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is now the unused space: with 6384 bytes left of 16384, 10000 are appended.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated stream ends the loop asking for more input, and counts as damaged just like a
  // decoding error.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// An unknown path gets the shell page instead of an error. Nullopt means that the shell is missing
// too or that the chosen file would not decompress.
std::optional<Served> serve(const Context& ctx, std::string_view path) {
  const AssetFile* f = find_asset(*ctx.assets, path);
  if (!f) f = find_asset(*ctx.assets, kShell);
  if (!f) return std::nullopt;
  auto body = decompress(*f);
  if (!body) return std::nullopt;
  // The type comes from the file found, not the path asked for, so an unknown "/settings" that
  // falls back to the shell is still sent as HTML.
  Served s{std::move(*body), content_type(f->path), std::nullopt};
  if (f->path.ends_with(".html")) {
    // Stays empty when the page has no entry of its own, and the policy is then built from the
    // shared script hashes and an empty list.
    std::span<const std::string_view> page;
    for (const auto& ph : ctx.assets->page_hashes) {
      if (ph.page == f->path) page = ph.hashes;
    }
    s.csp = served_csp(ctx.assets->script_hashes, page);
  }
  return s;
}

}  // namespace tessary::app::context
