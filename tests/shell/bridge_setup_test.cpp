// When a Chromium window's first document may load, driven with the browser's answers as the
// DevTools pipe delivers them (no browser: the answers are the input under test). The refusal
// below is the one a browser gave for a session attached while the window's first document
// committed; retried, the part was taken.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/webview/bridge_setup.h"

namespace {

using nlohmann::json;
using tessary::app::shell::webview::BridgePart;
using tessary::app::shell::webview::BridgeSetup;
using tessary::app::shell::webview::RefusedPart;

const json kNotActive = {{"error", {{"code", -32000}, {"message", "Not attached to an active page"}}}};
const json kUnknown = {{"error", {{"code", -32601}, {"message", "'Page.nope' wasn't found"}}}};
const json kTaken = {{"result", json::object()}};

// A browser whose answers are scripted per method (the last one repeats), and a clock of the
// jobs asked for later.
struct Browser {
  std::map<std::string, std::deque<json>> answers;
  std::map<std::string, int> asked;
  std::vector<std::function<void()>> later;
  std::optional<std::vector<RefusedPart>> done;
  bool answer_nothing = false;  // the window has gone

  void run(std::vector<BridgePart> parts) {
    BridgeSetup::run(
        std::move(parts),
        [this](const BridgePart& p, std::function<void(const json&)> answer) {
          ++asked[p.method];
          if (answer_nothing) return;
          auto& q = answers[p.method];
          json a = q.empty() ? kTaken : q.front();
          if (q.size() > 1) q.pop_front();
          answer(a);
        },
        [this](std::chrono::milliseconds d, std::function<void()> job) {
          EXPECT_EQ(d, BridgeSetup::kAgainAfter);
          later.push_back(std::move(job));
        },
        [this](std::vector<RefusedPart> r) {
          EXPECT_FALSE(done) << "told twice";
          done = std::move(r);
        });
  }
  // Runs what waits, as the loop would; how many ran.
  std::size_t tick() {
    auto jobs = std::move(later);
    later.clear();
    for (auto& j : jobs) j();
    return jobs.size();
  }
};

std::vector<BridgePart> parts() {
  return {{"Page.enable", json::object()},
          {"Page.setDownloadBehavior", {{"behavior", "allowAndName"}}},
          {"Page.nope", json::object()}};
}

TEST(BridgeSetup, APartRefusedForAPageNotYetActiveIsAskedAgainUntilTakenAndTheDocumentWaitsForIt) {
  Browser b;
  b.answers["Page.setDownloadBehavior"] = {kNotActive, kNotActive, kTaken};
  b.answers["Page.nope"] = {kUnknown};
  b.run(parts());
  // Asked once each; the refusal that may pass waits its turn, and nothing loads meanwhile.
  EXPECT_EQ(b.asked["Page.setDownloadBehavior"], 1);
  EXPECT_FALSE(b.done);
  EXPECT_EQ(b.tick(), 1u);
  EXPECT_FALSE(b.done);
  EXPECT_EQ(b.tick(), 1u);
  ASSERT_TRUE(b.done);
  EXPECT_EQ(b.asked["Page.setDownloadBehavior"], 3);
  // Only the part that can never be taken is told, once, and never asked again.
  ASSERT_EQ(b.done->size(), 1u);
  EXPECT_EQ((*b.done)[0].method, "Page.nope");
  EXPECT_EQ((*b.done)[0].message, "'Page.nope' wasn't found");
  EXPECT_EQ(b.asked["Page.nope"], 1);
  EXPECT_EQ(b.tick(), 0u);
}

TEST(BridgeSetup, APartStillRefusedAtTheBoundIsToldAndTheDocumentLoadsAllTheSame) {
  Browser b;
  b.answers["Page.setDownloadBehavior"] = {kNotActive};
  b.run(parts());
  int ticks = 0;
  while (b.tick() > 0) ++ticks;
  ASSERT_TRUE(b.done);
  EXPECT_EQ(b.asked["Page.setDownloadBehavior"], BridgeSetup::kAsksAtMost);
  EXPECT_EQ(ticks, BridgeSetup::kAsksAtMost - 1);
  ASSERT_EQ(b.done->size(), 1u);
  EXPECT_EQ((*b.done)[0].method, "Page.setDownloadBehavior");
  EXPECT_EQ((*b.done)[0].message, "Not attached to an active page");
}

TEST(BridgeSetup, TakenPartsGiveTheirResultsAndAWindowGoneEndsItSilently) {
  Browser b;
  int window_id = 0;
  b.answers["Browser.getWindowForTarget"] = {{{"result", {{"windowId", 7}}}}};
  b.run({{"Page.enable", json::object()},
         {"Browser.getWindowForTarget", json::object(), false, [&](const json& r) { window_id = r.value("windowId", 0); }}});
  ASSERT_TRUE(b.done);
  EXPECT_TRUE(b.done->empty());
  EXPECT_EQ(window_id, 7);

  Browser gone;
  gone.answer_nothing = true;
  gone.run(parts());
  EXPECT_FALSE(gone.done);
  EXPECT_EQ(gone.tick(), 0u);

  Browser none;
  none.run({});
  ASSERT_TRUE(none.done);
}

}  // namespace
