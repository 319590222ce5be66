#pragma once
// What both ends of the direct path print in their log lines.

#include <string>
#include <vector>

#include "link/transport/candidates.h"

namespace tessary::link {

// "[192.0.2.1:5000, [::1]:5000]"
inline std::string addr_list(const std::vector<UdpAddr>& addrs) {
  std::string s = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) s += ", ";
    s += addrs[i].to_string();
  }
  return s + "]";
}

}  // namespace tessary::link
