// Input on Xvfb as an X client sees it. Key latency: from handing a key press to injection
// until the client reads it, through the session's records and `tessary-input`, against a bare
// xcb_test_fake_input and flush on a connection of its own (the floor). Goal: p50 ≤ floor +
// 0.2 ms. Text: characters per second that arrive, for plain ASCII and for text of several
// hundred distinct characters (which needs the pool of spare key codes to be bound again).

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "app/host/input/input.h"
#include "app/host/input/x_logger.h"
#include "tests/fixtures/xvfb.h"

using namespace tessary::app;
using Clock = std::chrono::steady_clock;
using E = tessary::proto::InputEvent;

namespace {

std::size_t presses(testutil::XLogger& l) {
  std::size_t n = 0;
  for (auto& e : l.events()) n += e.kind == testutil::XLogger::Event::KeyPress;
  return n;
}

// Microseconds from `send` until the logger has seen one more key press; busy-waits.
template <class F>
std::vector<double> latencies(testutil::XLogger& l, int rounds, F send) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    std::size_t before = presses(l);
    auto t0 = Clock::now();
    send();
    while (presses(l) == before) {
    }
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& v, double p) { return v[std::size_t(p * double(v.size() - 1))]; }

std::string utf8_of(const std::u32string& s) {
  std::string u;
  for (char32_t c : s) {
    if (c < 0x80) u += char(c);
    else if (c < 0x800) u += char(0xC0 | (c >> 6)), u += char(0x80 | (c & 0x3F));
    else if (c < 0x10000) u += char(0xE0 | (c >> 12)), u += char(0x80 | ((c >> 6) & 0x3F)), u += char(0x80 | (c & 0x3F));
    else
      u += char(0xF0 | (c >> 18)), u += char(0x80 | ((c >> 12) & 0x3F)), u += char(0x80 | ((c >> 6) & 0x3F)),
          u += char(0x80 | (c & 0x3F));
  }
  return u;
}

double text_rate(testutil::XLogger& l, const std::u32string& text) {
  l.clear();
  input::SessionInput session(1);
  auto t0 = Clock::now();
  session.forward({E::Text{utf8_of(text)}}, std::nullopt);
  while (l.typed().size() < text.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (Clock::now() - t0 > std::chrono::seconds(120)) return 0;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (l.typed() != text) std::printf("  (the text arrived changed)\n");
  return double(text.size()) / secs;
}

}  // namespace

int main() {
  auto x = tessary::testing::Xvfb::start();
  if (!x) {
    std::printf("no Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  setenv("DISPLAY", x->display().c_str(), 1);
  auto logger = testutil::XLogger::start(x->display());
  if (!logger) return 1;
  auto& l = **logger;

  const int rounds = 400;
  input::InjectorState st;
  auto ours = latencies(l, rounds, [&] {
    input::inject_input(st, E::Key{"KeyA", true}, {});
    input::inject_input(st, E::Key{"KeyA", false}, {});
  });
  xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto floor = latencies(l, rounds, [&] {
    xcb_test_fake_input(c, XCB_KEY_PRESS, 38, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, 38, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(c);
  });
  xcb_disconnect(c);
  std::printf("key latency to the X client (us): ours p50 %.1f p99 %.1f; bare XTest p50 %.1f p99 %.1f; "
              "p50 difference %.3f ms (goal <= 0.2 ms)\n",
              pct(ours, 0.5), pct(ours, 0.99), pct(floor, 0.5), pct(floor, 0.99), (pct(ours, 0.5) - pct(floor, 0.5)) / 1e3);

  std::u32string ascii, mixed, varied;
  std::mt19937 rng(1);
  const std::u32string letters = U"abcdefghijklmnopqrstuvwxyz ,.";
  for (int i = 0; i < 2000; ++i) ascii.push_back(letters[rng() % letters.size()]);
  // Capitals and shifted punctuation: on the keymap's second level, typed with Shift.
  const std::u32string both = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ ,.!?:;'\"()";
  for (int i = 0; i < 2000; ++i) mixed.push_back(both[rng() % both.size()]);
  std::vector<char32_t> alphabet;
  for (char32_t ch = 0xA1; ch <= 0xFF; ++ch) alphabet.push_back(ch);
  for (char32_t ch = 0x410; ch <= 0x44F; ++ch) alphabet.push_back(ch);
  for (char32_t ch = 0x4E00; ch < 0x4E00 + 140; ++ch) alphabet.push_back(ch);
  // Nearly every character needs a spare code, and a typed code waits a second before it is
  // bound again: this text is bounded by the pool's size per second.
  for (int i = 0; i < 400; ++i) varied.push_back(alphabet[rng() % alphabet.size()]);
  std::printf("text injection: %.0f characters/s (%zu distinct), %.0f characters/s (%zu distinct, capitals and "
              "punctuation), %.0f characters/s (%zu distinct, mostly off the keymap)\n",
              text_rate(l, ascii), letters.size(), text_rate(l, mixed), both.size(), text_rate(l, varied),
              alphabet.size());
  logger->reset();
  x->stop();
  return 0;
}
