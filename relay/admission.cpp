#include "relay/admission.h"

#include <algorithm>

namespace tessary::relay {
namespace {

// The places kept for addresses within their request budget: a sixteenth of what is allowed.
std::size_t kept(std::size_t allowed) { return std::max<std::size_t>(allowed / 16, 1); }

}  // namespace

Entry entry(std::size_t open, std::size_t allowed, bool past_budget) {
  if (past_budget) return open + kept(allowed) < allowed ? Entry::admit : Entry::refuse;
  return open < allowed ? Entry::admit : Entry::admit_in_place_of_another;
}

std::size_t to_make_room(std::size_t open, std::size_t allowed) {
  const std::size_t most = allowed > kept(allowed) ? allowed - kept(allowed) : 0;
  return open > most ? open - most : 0;
}

}  // namespace tessary::relay
