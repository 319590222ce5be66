#include "app/shell/tray/status_updater.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/shell/tray/fake.h"
#include "app/shell/tray/menu.h"

namespace tessary::app::shell::tray {
namespace {

using namespace std::chrono_literals;

// Titles and events the updater sent to the console window.
struct ConsoleRecord {
  std::mutex mu;
  std::vector<std::string> titles, events;
  StatusUpdaterHooks hooks(std::shared_ptr<Tray> tray) {
    return {std::move(tray),
            [this](std::string t) {
              std::lock_guard l(mu);
              titles.push_back(std::move(t));
            },
            [this](std::string p) {
              std::lock_guard l(mu);
              events.push_back(std::move(p));
            }};
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> get() {
    std::lock_guard l(mu);
    return {titles, events};
  }
};

// The updater on a thread of its own, stopped (bounded) when the test ends.
class UpdaterRun {
 public:
  UpdaterRun(state::HostShared status, StatusUpdaterHooks hooks) {
    auto rx = status.subscribe();
    asio::co_spawn(io_, status_updater(status, std::move(rx), std::move(hooks)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UpdaterRun() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  std::thread thread_;
};

void notify(state::HostShared& s) {
  s.modify_and_notify([](state::StatusView&) {});
}

TEST(StatusUpdater, FirstPassThenOnePassPerNotification) {
  choose_lang(Lang::En);
  auto status = state::new_host_shared();
  status.modify([](state::StatusView& v) {
    v.host.server = proto::ServerState::connected();
    v.host.code = 123456;
    return false;  // present before the task starts, never notified
  });
  auto tray = std::make_shared<FakeTray>();
  ConsoleRecord console;
  UpdaterRun run(status, console.hooks(tray));

  auto first = tray->wait_shown(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, tray_look(status.snapshot(), Lang::En));
  EXPECT_EQ(first->image, TrayImage::Colour);

  // A notification without a change rebuilds the tray; the language step stays quiet.
  notify(status);
  ASSERT_TRUE(tray->wait_shown(2));
  // A language switch is a notification too; now the console is retitled and told.
  choose_lang(Lang::Pt);
  notify(status);
  auto third = tray->wait_shown(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->tooltip, "Corvantis · Cliente\nCódigo de acesso 123 456");
  // The language step follows the tray step: a fourth pass means the third one is complete.
  notify(status);
  ASSERT_TRUE(tray->wait_shown(4));
  auto [titles, events] = console.get();
  EXPECT_EQ(titles, (std::vector<std::string>{"Corvantis Console", "Console Corvantis"}));
  EXPECT_EQ(events, (std::vector<std::string>{"\"en\"", "\"pt\""}));
}

TEST(StatusUpdater, PassesSeeTheNewestValue) {
  choose_lang(Lang::En);
  auto status = state::new_host_shared();
  auto tray = std::make_shared<FakeTray>();
  ConsoleRecord console;
  UpdaterRun run(status, console.hooks(tray));
  ASSERT_TRUE(tray->wait_shown(1));
  for (std::uint32_t code = 100000; code < 100050; ++code) {
    status.modify([&](state::StatusView& v) {
      v.host.server = proto::ServerState::connected();
      v.host.code = code;
      return true;
    });
  }
  // However the burst was coalesced, a pass ends up showing the last value.
  const auto want = tray_look(status.snapshot(), Lang::En);
  EXPECT_TRUE(tray->wait_until([&](const std::vector<TrayLook>& shown) { return shown.back() == want; }));
  EXPECT_LE(tray->shown().size(), 52u);
}

TEST(StatusUpdater, QuickSupportOnlyFollowsTheLanguage) {
  choose_lang(Lang::Pt);
  auto status = state::new_host_shared();
  ConsoleRecord console;
  std::optional<Lang> last;
  last = status_pass(status.snapshot(), last, console.hooks(nullptr));
  last = status_pass(status.snapshot(), last, console.hooks(nullptr));
  choose_lang(Lang::En);
  last = status_pass(status.snapshot(), last, console.hooks(nullptr));
  auto [titles, events] = console.get();
  EXPECT_EQ(titles, (std::vector<std::string>{"Console Corvantis", "Corvantis Console"}));
  EXPECT_EQ(events, (std::vector<std::string>{"\"pt\"", "\"en\""}));
  // No window "main": the event still goes out and the language counts as applied.
  StatusUpdaterHooks no_window{nullptr, nullptr, console.hooks(nullptr).emit_lang_changed};
  choose_lang(Lang::Pt);
  EXPECT_EQ(status_pass(status.snapshot(), last, no_window), Lang::Pt);
  EXPECT_EQ(console.get().second.back(), "\"pt\"");
}

}  // namespace
}  // namespace tessary::app::shell::tray
