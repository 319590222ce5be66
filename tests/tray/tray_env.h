#pragma once
// The display, bus and GTK set-up the tray's back-end tests share, and a way to keep the GTK
// main loop turning while a test thread talks to the tray from outside.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/xvfb.h"
#include "tests/tray/session_bus.h"

namespace tessary::testing {

// Turns the default main context until `fut` is ready or `limit` passes; true when ready.
template <class T>
bool pump_until(std::future<T>& fut, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (fut.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return true;
  }
  return false;
}

// Turns the main context until `pred` holds or `limit` passes.
template <class Pred>
bool pump_while_not(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A private X server and session bus for one test, exported to this process (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS) before GTK starts; subclasses add the helpers they need.
class TrayDesktop : public ::testing::Test {
 protected:
  // Starts both and initialises GTK; `ready` false means the test was skipped or failed.
  void start_desktop(bool& ready) {
    ready = false;
    auto x = Xvfb::start();
    if (!x) GTEST_SKIP() << x.error();
    xvfb_.emplace(std::move(*x));
    auto bus = SessionBus::start();
    if (!bus) GTEST_SKIP() << bus.error();
    bus_.emplace(std::move(*bus));
    env_ = {"PATH=/usr/bin:/bin", "DISPLAY=" + xvfb_->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ready = true;
  }

  std::optional<Xvfb> xvfb_;
  std::optional<SessionBus> bus_;
  std::vector<std::string> env_;  // for helpers: this display and bus
};

}  // namespace tessary::testing
