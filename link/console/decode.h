#pragma once
// Reading the console's text messages: the request envelope with its optional id, the body as
// a Call or a Command, and the input events inside `input`. Body refusals carry no text of
// their own: a message that doesn't decode fails with one fixed text and the reader's position.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "link/console/request.h"
#include "proto/problem.h"

namespace tessary::link {

inline constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Call";

struct ConsoleDecodeFailure {
  std::string text;                    // with its " at line {} column {}" suffix
  std::optional<std::uint32_t> reply;  // the id to answer with `failed`, when one could be read
};

std::expected<Request, ConsoleDecodeFailure> decode_console_request(std::string_view text);

// The body (the members other than `id`); nullopt when it isn't that kind of body.
std::optional<Call> decode_console_call(const proto::JsonObject& body);
std::optional<Command> decode_command(const proto::JsonObject& body);
std::optional<proto::InputEvent> decode_console_input_event(const proto::JsonValue& v);

// Enumerations by name or number; a number past the named ones is kept as an unnamed value.
std::optional<proto::MouseButton> read_mouse_button(const proto::JsonValue& v);
std::optional<proto::TouchPhase> read_touch_phase(const proto::JsonValue& v);
std::optional<proto::SystemAction> read_system_action(const proto::JsonValue& v);

// Any JSON number as the nearest single-precision value; beyond its range, the largest finite
// one of that sign.
std::optional<float> read_f32(const proto::JsonValue& v);

}  // namespace tessary::link
