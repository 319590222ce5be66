#pragma once
// Attaching a thread to the desktop that currently receives input. An X display has one
// desktop for every client, so there is nothing to switch to; callers keep calling it before
// opening a capture or injecting input, so a platform with several desktops fits in here.

#include "base/error.h"

namespace tessary::app::host {

Status switch_to_input_desktop();

}  // namespace tessary::app::host
