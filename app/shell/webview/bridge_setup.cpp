#include "app/shell/webview/bridge_setup.h"

#include <utility>

namespace tessary::app::shell::webview {

using nlohmann::json;

namespace {
// The JSON-RPC code of an error the server met while carrying out a valid call.
constexpr int kServerError = -32000;
}  // namespace

bool refusal_may_pass(const json& error) { return error.is_object() && error.value("code", 0) == kServerError; }

void BridgeSetup::run(std::vector<BridgePart> parts, Send send, Later later, Done done) {
  auto setup = std::make_shared<BridgeSetup>(std::move(parts), std::move(send), std::move(later), std::move(done));
  if (setup->left_ == 0) return setup->done_({});
  for (std::size_t i = 0; i < setup->parts_.size(); ++i) setup->ask(i);
}

BridgeSetup::BridgeSetup(std::vector<BridgePart> parts, Send send, Later later, Done done)
    : parts_(std::move(parts)),
      asked_(parts_.size(), 0),
      left_(parts_.size()),
      send_(std::move(send)),
      later_(std::move(later)),
      done_(std::move(done)) {}

void BridgeSetup::ask(std::size_t i) {
  ++asked_[i];
  // The answer holds the setup: once the window has gone and nothing answers, it goes too.
  send_(parts_[i], [self = shared_from_this(), i](const json& reply) { self->answered(i, reply); });
}

void BridgeSetup::answered(std::size_t i, const json& reply) {
  if (reply.contains("error")) {
    const json& e = reply["error"];
    if (refusal_may_pass(e) && asked_[i] < kAsksAtMost) {
      later_(kAgainAfter, [self = shared_from_this(), i] { self->ask(i); });
      return;
    }
    refused_.push_back({parts_[i].method, e.is_object() ? e.value("message", "") : e.dump()});
  } else if (parts_[i].taken) {
    parts_[i].taken(reply.contains("result") ? reply["result"] : json::object());
  }
  if (--left_ > 0) return;
  done_(std::move(refused_));
}

}  // namespace tessary::app::shell::webview
