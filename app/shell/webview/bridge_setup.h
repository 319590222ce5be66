#pragma once
// What a Chromium window asks of its browser before its first document may load (the page's
// script, its binding, its download behaviour, the window's id), and when that is: once the
// browser has taken every part. No I/O here: the asking and the waiting are the caller's.
//
// A session attached while the window's first document commits belongs to no active page for a
// moment, and the browser refuses what is asked of the page then ("Not attached to an active
// page"). A part refused so is asked again until it is taken, within a bound: were the download
// behaviour simply dropped, the page's downloads would take the browser's own route, which in an
// off-the-record window asks where to save in a dialog of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::app::shell::webview {

struct BridgePart {
  std::string method;
  nlohmann::json params;
  bool on_page = true;  // asked on the page's session; otherwise on the browser's
  // With the browser's result once it took the part.
  std::function<void(const nlohmann::json& result)> taken;
};

// A part the browser never took: its method and the browser's last word on it.
struct RefusedPart {
  std::string method;
  std::string message;
};

class BridgeSetup : public std::enable_shared_from_this<BridgeSetup> {
 public:
  // Asks a part; `answer` gets the browser's whole reply ("result" or "error"). Once the window
  // has gone it may never be called, and the setup then ends with nothing more said.
  using Send = std::function<void(const BridgePart& part, std::function<void(const nlohmann::json&)> answer)>;
  // Runs `job` after `delay` (on the thread that answers).
  using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;
  // Once every part was taken or given up on; the ones given up on.
  using Done = std::function<void(std::vector<RefusedPart> refused)>;

  static constexpr std::chrono::milliseconds kAgainAfter{50};
  // 5 s of asking: a loaded machine commits the first document well within it.
  static constexpr int kAsksAtMost = 100;

  // Asks every part at once.
  static void run(std::vector<BridgePart> parts, Send send, Later later, Done done);

  BridgeSetup(std::vector<BridgePart> parts, Send send, Later later, Done done);

 private:
  void ask(std::size_t i);
  void answered(std::size_t i, const nlohmann::json& reply);

  std::vector<BridgePart> parts_;
  std::vector<int> asked_;
  std::size_t left_;
  std::vector<RefusedPart> refused_;
  Send send_;
  Later later_;
  Done done_;
};

// Whether the browser's refusal may pass once the page is active: a server error, which is what
// the browser answers for a page that has none yet. Other codes (an unknown method, bad
// parameters) stay as they are however often asked.
bool refusal_may_pass(const nlohmann::json& error);

}  // namespace tessary::app::shell::webview
