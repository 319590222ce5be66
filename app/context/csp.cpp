#include "app/context/csp.h"

#include <utility>
#include <vector>

namespace tessary::app::context {
namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

// Linux: the shell's IPC is a script message handler with no HTTP origin of its own, so
// connect-src carries only the ipc: scheme besides the loopback console.
std::vector<Directive> release_directives() {
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"font-src", {"'self'", "data:"}},
      {"worker-src", {"'self'", "blob:"}},
      {"connect-src", {"'self'", "ipc:", "ws://127.0.0.1:*"}},
  };
}

std::string join(const std::vector<Directive>& ds) {
  std::string out;
  for (const auto& [name, sources] : ds) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace

std::string release_csp() { return join(release_directives()); }

std::string development_csp() {
  auto ds = release_directives();
  ds[1].second.push_back("'unsafe-inline'");
  ds[6].second.push_back("ws://localhost:1420");
  ds[6].second.push_back("http://localhost:1420");
  return join(ds);
}

std::string served_csp(std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> page_hashes) {
  auto ds = release_directives();
  for (auto h : script_hashes) ds[1].second.emplace_back(h);
  for (auto h : page_hashes) ds[1].second.emplace_back(h);
  return join(ds);
}

}  // namespace tessary::app::context
