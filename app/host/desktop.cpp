/*
 * Reports success without touching the calling thread or any desktop.
 */
#include "app/host/desktop.h"

namespace tessary::app::host {

Status switch_to_input_desktop() { return {}; }

}  // namespace tessary::app::host
