// Any events, key codes and texts through the record builder, over a recording injector.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/host/input/input.h"

using namespace tessary::app::input;
using E = tessary::proto::InputEvent;

namespace {

// Reads values off the front of the fuzz input and never past its end: an exhausted input yields
// zeros, and a value cut short keeps zeros in its missing bytes.
struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() { return n ? (--n, *p++) : 0; }
  template <class T>
  T get() {
    T v{};
    std::size_t k = std::min(sizeof v, n);
    std::memcpy(&v, p, k);
    p += k, n -= k;
    return v;
  }
  std::string text() {
    // Asks for up to 255 * 8 + 255 = 2295 bytes. `n` is passed by reference, so the limit is what
    // remains after both length bytes are taken.
    std::size_t len = std::min<std::size_t>(u8() * 8u + u8(), n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len, n -= len;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  std::size_t records = 0;
  InjectorState st;
  st.send = [&](std::vector<Record> r) {
    if (r.empty()) std::abort();  // nothing is sent for an event without records
    records += r.size();
  };
  // Braces evaluate their initialisers from left to right, so the same input always gives the same
  // screen.
  VirtualScreen vs{in.get<std::int16_t>(), in.get<std::int16_t>(), in.get<std::uint16_t>(), in.get<std::uint16_t>()};
  st.screen = [vs] { return vs; };
  tessary::proto::DisplayInfo d{0, "", in.get<std::int32_t>(), in.get<std::int32_t>(), in.get<std::uint32_t>(),
                                in.get<std::uint32_t>(), true};
  // Ends for every input, since each round takes at least the byte that chooses the event.
  while (in.n) {
    E e;
    switch (in.u8() % 9) {
      case 0: e = E::MouseMove{in.get<float>(), in.get<float>()}; break;
      case 1: e = E::MouseDelta{in.get<std::int32_t>(), in.get<std::int32_t>()}; break;
      case 2: e = E::MouseButton{tessary::proto::MouseButton(in.u8() % 8), bool(in.u8() & 1)}; break;
      case 3: e = E::Wheel{in.get<std::int16_t>(), in.get<std::int16_t>()}; break;
      case 4: {
        // Mostly known names, sometimes anything.
        auto table = key_table();
        std::uint8_t k = in.u8();
        // An index beyond the table takes arbitrary text as the key's name, so unknown names are
        // tried too.
        std::string code = k < table.size() ? std::string(table[k].code) : in.text();
        e = E::Key{code, bool(in.u8() & 1)};
        break;
      }
      case 5: e = E::Text{in.text()}; break;
      case 6: e = E::ReleaseAll{}; break;
      case 7: e = E::Touch{}; break;
      default: e = E::System{tessary::proto::SystemAction(in.u8() % 12)}; break;
    }
    inject_input(st, e, d);
    for (const auto& r : st.pending) {
      // Absolute moves stay within the normalised range.
      if (r.type == Record::Type::Mouse && (r.flags & mouse_flags::kAbsolute) &&
          (r.dx < 0 || r.dx > 65535 || r.dy < 0 || r.dy > 65535))
        std::abort();
    }
    // After a ReleaseAll the state may hold no key or button; one left here would count as still
    // pressed.
    if (std::holds_alternative<E::ReleaseAll>(e.v) && (!st.held_keys.empty() || !st.held_buttons.empty())) std::abort();
  }
  (void)records;
  return 0;
}
