#pragma once
// The two content-security policies of the web view and the policy as served with a page.

#include <span>
#include <string>
#include <string_view>

namespace tessary::app::context {

std::string release_csp();
std::string development_csp();

// The release policy with the script hashes (and the page's own hashes) added to script-src.
std::string served_csp(std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> page_hashes);

}  // namespace tessary::app::context
