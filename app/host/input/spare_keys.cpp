#include "app/host/input/spare_keys.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/log.h"

namespace tessary::app::input {
namespace {

constexpr std::string_view kSpareLog = "tessary_lib::host::input";
// A code typed this recently may still be looked up by a slow client. A client resolves a key
// press with the keymap it fetched when it read the mapping change before it, so one that reads
// its events later than this after the server made them would read a rebound code as its new
// character: X tells nobody when another client has caught up, so the time is all there is.
// Characters on the keymap's keys need no code; only text of many characters the keymap lacks
// waits for it, at most the pool's size (19 codes on Xvfb's keymap) per second.
constexpr auto kSettle = std::chrono::seconds(1);

}  // namespace

std::uint32_t keysym_of(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': return 0xFF0D;  // Return
    case U'\t': return 0xFF09;
    case U'\b': return 0xFF08;
    case 0x1B: return 0xFF1B;
    default: break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return 0;
  if (c < 0x100) return std::uint32_t(c);
  return 0x01000000u | std::uint32_t(c);
}

char32_t char_of(std::uint32_t sym) {
  switch (sym) {
    case 0xFF0D: return U'\r';
    case 0xFF09: return U'\t';
    case 0xFF08: return U'\b';
    case 0xFF1B: return 0x1B;
    default: break;
  }
  if ((sym >= 0x20 && sym < 0x7F) || (sym >= 0xA0 && sym < 0x100)) return char32_t(sym);
  if ((sym & 0xFF000000u) == 0x01000000u && (sym & 0xFFFFFF) >= 0x100 && (sym & 0xFFFFFF) <= 0x10FFFF)
    return char32_t(sym & 0xFFFFFF);
  return 0;
}

bool SpareKeys::Slot::bound() const {
  return std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return c.ch != 0; });
}

void SpareKeys::attach(xcb_connection_t* conn, xcb_window_t root, bool xkb, xcb_keycode_t min_code,
                       xcb_keycode_t max_code, xcb_atom_t bound_atom) {
  conn_ = conn;
  root_ = root;
  xkb_ = xkb;
  min_code_ = min_code;
  max_code_ = max_code;
  bound_atom_ = bound_atom;
}

void SpareKeys::detach() {
  conn_ = nullptr;
  pool_.clear();
  bound_.clear();
}

std::set<xcb_keycode_t> SpareKeys::left_bound() {
  std::set<xcb_keycode_t> out;
  if (!bound_atom_) return out;
  auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root_, bound_atom_, XCB_ATOM_INTEGER, 0, 256), nullptr);
  if (!r) return out;
  if (r->format == 8) {
    auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
    out.insert(p, p + xcb_get_property_value_length(r));
  }
  free(r);
  return out;
}

// Lists the codes bound to characters now, or removes the list when there are none.
void SpareKeys::write_bound_property() {
  if (!bound_atom_) return;
  std::vector<std::uint8_t> codes;
  for (const auto& s : pool_)
    if (s.bound()) codes.push_back(s.code);
  if (codes == listed_) return;
  listed_ = codes;
  if (codes.empty())
    xcb_delete_property(conn_, root_, bound_atom_);
  else
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, bound_atom_, XCB_ATOM_INTEGER, 8,
                        std::uint32_t(codes.size()), codes.data());
}

// Whether the cell can be typed: its level needs Shift, its group XKB's locked group, and
// either needs the column in the keymap.
bool SpareKeys::usable(int cell) const {
  return cell < per_code_ && (cell % 2 == 0 || shift_) && (cell / 2 == 0 || xkb_);
}

// The row a slot is written with: an empty level repeats the other one of its group and an
// empty group the other group, so that the server's reading of the row (key types from the
// symbols) gives every bound cell its character and no other.
std::array<xcb_keysym_t, SpareKeys::kCells> SpareKeys::row_of(const Slot& s) const {
  std::array<xcb_keysym_t, kCells> k{};
  for (int i = 0; i < kCells; ++i) k[std::size_t(i)] = s.cells[std::size_t(i)].ch ? keysym_of(s.cells[std::size_t(i)].ch) : 0;
  for (std::size_t g : {0u, 2u}) {
    if (!k[g]) k[g] = k[g + 1];
    if (!k[g + 1]) k[g + 1] = k[g];
  }
  if (!k[2]) k[2] = k[0], k[3] = k[1];
  if (!k[0]) k[0] = k[2], k[1] = k[3];
  return k;
}

// Whether a keymap row is exactly what this injector writes for `s`.
bool SpareKeys::written_for(const xcb_keysym_t* row, const Slot& s) const {
  const auto k = row_of(s);
  for (int i = 0; i < per_code_; ++i)
    if (row[i] != (i < kCells ? k[std::size_t(i)] : 0)) return false;
  return true;
}

void SpareKeys::load_keymap(const std::set<xcb_keycode_t>& taken_back) {
  direct_.clear();
  shift_ = 0;
  if (auto* mods = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
    // The first row of the modifier map is Shift's.
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
    for (int i = 0; i < mods->keycodes_per_modifier && !shift_; ++i) shift_ = codes[i];
    free(mods);
  }
  auto* reply = xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, min_code_, std::uint8_t(max_code_ - min_code_ + 1)), nullptr);
  if (!reply) return;
  per_code_ = reply->keysyms_per_keycode;
  std::vector<xcb_keysym_t> keymap(xcb_get_keyboard_mapping_keysyms(reply),
                                   xcb_get_keyboard_mapping_keysyms(reply) + xcb_get_keyboard_mapping_keysyms_length(reply));
  free(reply);
  const std::vector<Slot> before = std::move(pool_);
  pool_.clear();
  bound_.clear();
  auto row_of = [&](int code) { return keymap.data() + std::ptrdiff_t(code - min_code_) * per_code_; };
  std::vector<bool> spare(256, false);
  for (int code = min_code_; code <= max_code_ && per_code_ > 0; ++code) {
    const xcb_keysym_t* row = row_of(code);
    auto old = std::find_if(before.begin(), before.end(), [&](const Slot& s) { return s.code == code; });
    if (std::all_of(row, row + per_code_, [](xcb_keysym_t s) { return s == 0; })) {
      Slot s{xcb_keycode_t(code)};
      if (old != before.end())  // a client may still resolve what a cell was
        for (int i = 0; i < kCells; ++i) s.cells[std::size_t(i)].used = old->cells[std::size_t(i)].used;
      pool_.push_back(s);
    } else if (old != before.end() && old->bound() && written_for(row, *old)) {
      Slot s = *old;  // ours, as we left it
      s.dirty = false;
      pool_.push_back(s);
    } else if (taken_back.contains(xcb_keycode_t(code)) &&
               std::all_of(row, row + per_code_, [](xcb_keysym_t k) { return k == 0 || char_of(k); }) &&
               std::all_of(row + std::min<int>(per_code_, kCells), row + per_code_, [](xcb_keysym_t k) { return k == 0; })) {
      Slot s{xcb_keycode_t(code)};  // typed long ago
      for (int i = 0; i < std::min<int>(per_code_, kCells); ++i)
        if (usable(i)) s.cells[std::size_t(i)].ch = char_of(row[i]);
      s.dirty = true;  // written again in this injector's form
      pool_.push_back(s);
    } else {
      continue;
    }
    spare[std::size_t(code)] = true;
  }
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    for (int i = 0; i < kCells; ++i) {
      Cell& c = pool_[k].cells[std::size_t(i)];
      if (!c.ch) continue;
      if (bound_.contains(c.ch) || !usable(i)) {
        c.ch = 0;  // a character bound twice keeps one cell
        pool_[k].dirty = true;
      } else {
        bound_[c.ch] = Place{k, i};
      }
    }
  }
  for (int code = min_code_; code <= max_code_ && per_code_ > 0; ++code) {
    const xcb_keysym_t* row = row_of(code);
    if (!spare[std::size_t(code)] && row[0] != 0 && !direct_.contains(row[0]))
      direct_[row[0]] = Direct{xcb_keycode_t(code), false};  // typed without a modifier: no binding needed
  }
  // Second levels after every first one, so that a symbol on both is typed without Shift. Only
  // characters: a key's second level isn't Shift's for every key type (keypad, function keys).
  if (shift_ && per_code_ > 1) {
    for (int code = min_code_; code <= max_code_; ++code) {
      if (spare[std::size_t(code)]) continue;
      xcb_keysym_t second = row_of(code)[1];
      bool character = (second >= 0x20 && second < 0x100) || (second & 0xFF000000u) == 0x01000000u;
      if (character && !direct_.contains(second)) direct_[second] = Direct{xcb_keycode_t(code), true};
    }
  }
  if (pool_.size() != before.size())
    TLOG_DEBUG(kSpareLog, "spare key codes for text", log::field("count", pool_.size()));
  apply_pool();
}

void SpareKeys::apply_pool() {
  if (per_code_ == 0) return;
  for (std::size_t k = 0; k < pool_.size();) {
    if (!pool_[k].dirty) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    while (end < pool_.size() && pool_[end].dirty && pool_[end].code == pool_[end - 1].code + 1) ++end;
    std::vector<xcb_keysym_t> rows(std::size_t(end - k) * per_code_, 0);
    for (std::size_t i = k; i < end; ++i) {
      const auto r = row_of(pool_[i]);
      std::copy_n(r.begin(), std::min<int>(per_code_, kCells), rows.begin() + std::ptrdiff_t((i - k) * per_code_));
      pool_[i].dirty = false;
    }
    xcb_change_keyboard_mapping(conn_, std::uint8_t(end - k), pool_[k].code, per_code_, rows.data());
    k = end;
  }
  write_bound_property();
}

void SpareKeys::unbind_all() {
  for (auto& s : pool_) {
    if (s.bound()) s.dirty = true;
    for (auto& c : s.cells) c.ch = 0;
  }
  bound_.clear();
  apply_pool();
}

bool SpareKeys::may_give_back(Clock::time_point now) const {
  bool any = false;
  for (const auto& s : pool_) {
    for (const auto& c : s.cells) {
      if (!c.ch) continue;
      any = true;
      if (now - c.used < kSettle) return false;  // giving a code back is a rebinding too
    }
  }
  return any;
}

std::size_t SpareKeys::bind(const std::u32string& text, std::size_t from, Clock::time_point now) {
  std::vector<std::array<bool, kCells>> taken(pool_.size(), std::array<bool, kCells>{});
  std::size_t j = from;
  for (; j < text.size(); ++j) {
    char32_t c = text[j];
    if (!keysym_of(c) || direct(c)) continue;
    if (auto b = bound_.find(c); b != bound_.end()) {
      taken[b->second.slot][std::size_t(b->second.cell)] = true;
      continue;
    }
    if (pool_.empty()) continue;
    // A cell never bound or given back first, else the one typed longest ago; either only
    // once it has settled.
    std::optional<Place> pick;
    Clock::time_point pick_used{};
    bool pick_free = false;
    for (std::size_t k = 0; k < pool_.size(); ++k) {
      for (int n = 0; n < kCells; ++n) {
        const Cell& cell = pool_[k].cells[std::size_t(n)];
        if (!usable(n) || taken[k][std::size_t(n)] || now - cell.used < kSettle) continue;
        const bool free = cell.ch == 0;
        if (!pick || (free && !pick_free) || (free == pick_free && cell.used < pick_used)) {
          pick = Place{k, n};
          pick_used = cell.used;
          pick_free = free;
        }
      }
    }
    if (!pick) break;
    Cell& cell = pool_[pick->slot].cells[std::size_t(pick->cell)];
    if (cell.ch) bound_.erase(cell.ch);
    cell.ch = c;
    pool_[pick->slot].dirty = true;
    bound_[c] = *pick;
    taken[pick->slot][std::size_t(pick->cell)] = true;
  }
  return j;
}

const SpareKeys::Direct* SpareKeys::direct_key(char32_t c) const {
  auto d = direct_.find(keysym_of(c));
  return d == direct_.end() ? nullptr : &d->second;
}

const SpareKeys::Place* SpareKeys::bound_place(char32_t c) const {
  auto b = bound_.find(c);
  return b == bound_.end() ? nullptr : &b->second;
}

void SpareKeys::mark_typed(const std::vector<Place>& typed, Clock::time_point done) {
  for (const auto& p : typed) pool_[p.slot].cells[std::size_t(p.cell)].used = done;
}

}  // namespace tessary::app::input
