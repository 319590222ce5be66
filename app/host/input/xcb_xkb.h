#pragma once
// XCB's XKB protocol header, which names a field `explicit`, a keyword in C++.

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
