#pragma once
// The approval prompts: one window per connection request that waits for the local user's
// answer, opened when the request appears in the host status and destroyed when it leaves it.
// The answers themselves go to the host through the mode switch's route_answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/config/lang.h"
#include "app/state/host_shared.h"
#include "base/error.h"

namespace tessary::app::shell {

class Windows;

// "approval-" and the session id in decimal: the only link between a request and its window.
std::string approval_label(std::uint64_t session_id);
// The session id whose prompt `label` is, if it is one.
std::optional<std::uint64_t> approval_session(std::string_view label);

std::string approval_window_title(Lang lang);
// The approval page's request object.
std::string approval_request_json(const state::Controller& c);

// On the main thread; a prompt already open for the request stays as it is.
void open_approval_window(Windows& windows, const state::Controller& request);
// The warning for a prompt that couldn't be made, or whose window failed once `opened`: the
// request ends by its time-out.
void approval_window_failed(const Error& why, bool opened = false);

// Opens a prompt for each request new in the status, destroys the prompt of each request that
// left it; the windows' work is handed to the main thread. `windows` outlives the task.
asio::awaitable<void> approval_task(Windows* windows, state::HostShared status, state::HostShared::Receiver rx);

}  // namespace tessary::app::shell
