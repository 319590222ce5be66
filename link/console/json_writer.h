#pragma once
// The JSON text of every message to the console's web interface: compact, fields in their
// fixed order, every field present (null for an absent value), unknown host enumerations as
// bare numbers and non-finite floats as null.

#include <string>

#include "link/console/console.h"

namespace tessary::link {

// Appends one message to `out`.
void write_console_msg(const ConsoleMsg& msg, std::string& out);
std::string console_msg_json(const ConsoleMsg& msg);
// Appends the session event object (the `event` field of an "event" message).
void write_console_event(const SessionEvent& event, std::string& out);

}  // namespace tessary::link
