#pragma once
// Who comes in, and who gives up a place, once the connections near what the memory budget
// allows: a few places are kept for addresses within their request budget, and connections of
// addresses past it make room for them. No I/O here: the server counts and closes.

#include <cstddef>
#include <cstdint>

namespace tessary::relay {

enum class Entry : std::uint8_t { admit, admit_in_place_of_another, refuse };

// `open`: connections now, without those already closed; `allowed`: how many may be;
// `past_budget`: whether the newcomer's address is past its request budget.
Entry entry(std::size_t open, std::size_t allowed, bool past_budget);
// How many connections of addresses past their request budget to close so that the places kept
// for the others are free again. `open` leaves out connections already closed that have not yet
// gone: counting them would close others in their place at every check until they have.
std::size_t to_make_room(std::size_t open, std::size_t allowed);

}  // namespace tessary::relay
