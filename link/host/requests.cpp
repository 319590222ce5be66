/*
 * Turns one decoded controller message into the request the session body acts on, or into nothing.
 * A single visit over the message's variant picks the branch at compile time: input is thinned,
 * settings are normalized, sized content is measured, and the file family is wrapped into one
 * request kind. It keeps no state between calls, and a dropped message costs at most a warning, so
 * the caller can simply go on to the next.
 */
#include "link/host/requests.h"

#include <algorithm>

#include "base/log.h"

namespace tessary::link::host {

namespace {

constexpr const char* kRequestsLog = "tessary_link::host::reader";

// Events whose button, phase or action only a newer peer knows: nothing here could inject them.
bool unknowable(const proto::InputEvent& e) {
  if (auto* b = std::get_if<proto::InputEvent::MouseButton>(&e.v)) return !b->button.known();
  if (auto* t = std::get_if<proto::InputEvent::Touch>(&e.v)) return !t->phase.known();
  if (auto* s = std::get_if<proto::InputEvent::System>(&e.v)) return !s->action.known();
  return false;
}

std::optional<ControllerRequest> oversized() {
  TLOG_WARN(kRequestsLog, "ignoring an oversized file transfer message");
  return std::nullopt;
}

std::optional<ControllerRequest> file(FileRequest r) { return ControllerRequest{ControllerRequest::File{std::move(r)}}; }

}  // namespace

std::optional<ControllerRequest> filter_controller_msg(proto::ControllerMsg m) {
  using M = proto::ControllerMsg;
  using R = ControllerRequest;
  return std::visit(
      [](auto&& x) -> std::optional<R> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, M::Input>) {
          // Survivors keep their order. A batch of buttons 5 and 4 shrinks to button 4 alone,
          // while a batch left empty yields no request.
          std::erase_if(x.events, unknowable);
          if (x.events.empty()) return std::nullopt;
          return R{R::Input{std::move(x.events)}};
        } else if constexpr (std::is_same_v<T, M::Settings>) {
          return R{R::Settings{proto::normalized(x.settings)}};
        } else if constexpr (std::is_same_v<T, M::RequestKeyframe>) {
          return R{R::RequestKeyframe{x.after}};
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          // The size is in bytes, not characters, and a text of exactly the limit passes.
          if (x.text.size() > kMaxClipboardText) {
            TLOG_WARN(kRequestsLog, "ignoring an oversized clipboard text", log::field("len", x.text.size()));
            return std::nullopt;
          }
          return R{std::move(x)};
        } else if constexpr (std::is_same_v<T, M::SelectDisplay> || std::is_same_v<T, M::Audio> ||
                             std::is_same_v<T, M::Mic>) {
          return R{x};
        } else if constexpr (std::is_same_v<T, M::Direct>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, M::FileOpen>) {
          if (x.name.size() > kMaxFileName) return oversized();
          return file(std::move(x));
        } else if constexpr (std::is_same_v<T, M::FileData>) {
          if (x.data.size() > kMaxFileChunk) return oversized();
          return file(std::move(x));
        } else if constexpr (std::is_same_v<T, M::ListDir>) {
          // A listing without a path has nothing to measure and passes.
          if (x.path && x.path->size() > kMaxFilePath) return oversized();
          return file(std::move(x));
        } else if constexpr (std::is_same_v<T, M::Download>) {
          if (x.path.size() > kMaxFilePath) return oversized();
          return file(std::move(x));
        } else {
          // Whatever lands here must convert to FileRequest, so a new message kind outside that
          // family won't compile until it gets its own branch.
          return file(std::move(x));  // FileClose, FileCancel
        }
      },
      std::move(m.v));
}

}  // namespace tessary::link::host
