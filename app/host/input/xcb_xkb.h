#pragma once
// XCB's XKB protocol header, which names a field `explicit`, a keyword in C++; and the one lookup
// of XKB's devices that the injector and its tests share.

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tessary::app::input {

// The input device XTEST's key events come from, found by its name among the server's devices
// (the X server names it after the core keyboard it belongs to); 0 when there is none. The
// connection must have enabled XKB.
inline std::uint16_t find_xtest_keyboard(xcb_connection_t* c) {
  constexpr std::string_view kName = "Virtual core XTEST keyboard";
  std::vector<xcb_xkb_get_device_info_cookie_t> asked;
  for (std::uint16_t id = 2; id < 128; ++id)
    asked.push_back(xcb_xkb_get_device_info(c, id, 0, 0, 0, 0, XCB_XKB_LED_CLASS_DFLT_XI_CLASS, XCB_XKB_ID_DFLT_XI_ID));
  std::uint16_t found = 0;
  for (auto cookie : asked) {
    xcb_generic_error_t* e = nullptr;
    auto* r = xcb_xkb_get_device_info_reply(c, cookie, &e);
    std::free(e);
    if (!r) continue;
    // The name follows its length on the wire; XCB's accessor for it starts two bytes late (it
    // counts the reply structure's padding), so it is read where the protocol puts it.
    const auto* at = reinterpret_cast<const char*>(&r->nameLen) + sizeof r->nameLen;
    const std::size_t end = 32 + std::size_t(r->length) * 4;
    if (std::size_t(at - reinterpret_cast<const char*>(r)) + r->nameLen <= end && !found &&
        std::string_view(at, r->nameLen) == kName)
      found = r->deviceID;
    std::free(r);
  }
  return found;
}

}  // namespace tessary::app::input
