// Typing a pasted text of many distinct characters (Portuguese, Greek and Chinese mixed, 1,000
// characters) into an X client on Xvfb: characters per second from the hand-over until the last
// one has arrived, and whether every character arrived exactly, in order. Beside it, on the same
// server in the same run, `xdotool type` of the same text (its defaults, and without its delay).
// Goal: at least 2x `xdotool type`, nothing lost or reordered. A second text, 1,000 Chinese
// characters of which 500 are distinct, shows the bound when the distinct characters outnumber
// what the spare codes carry.
// Usage: bench_sound_typing [rounds]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/host/input/input.h"
#include "app/host/input/x_logger.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/xvfb.h"

using namespace tessary::app;
using Clock = std::chrono::steady_clock;
using E = tessary::proto::InputEvent;

namespace {

std::string utf8_of(const std::u32string& s) {
  std::string u;
  for (char32_t c : s) {
    if (c < 0x80) {
      u += char(c);
    } else if (c < 0x800) {
      u += char(0xC0 | (c >> 6)), u += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      u += char(0xE0 | (c >> 12)), u += char(0x80 | ((c >> 6) & 0x3F)), u += char(0x80 | (c & 0x3F));
    } else {
      u += char(0xF0 | (c >> 18)), u += char(0x80 | ((c >> 12) & 0x3F)), u += char(0x80 | ((c >> 6) & 0x3F));
      u += char(0x80 | (c & 0x3F));
    }
  }
  return u;
}

// Sentences in turn, picked at random, until 1,000 characters.
std::u32string mixed_text() {
  const std::u32string sentences[] = {
      U"N\u00e3o h\u00e1 d\u00favida: a a\u00e7\u00e3o est\u00e1 \u00e0 vista, cora\u00e7\u00e3o e informa\u00e7\u00e3o. ",
      U"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03ba\u03cc\u03c3\u03bc\u03b5, \u03b1\u03c5\u03c4\u03cc "
      U"\u03b5\u03af\u03bd\u03b1\u03b9 \u03ad\u03bd\u03b1 \u03ba\u03b5\u03af\u03bc\u03b5\u03bd\u03bf. ",
      U"\u4f60\u597d\u4e16\u754c\uff0c\u8fd9\u662f\u4e00\u4e2a\u6d4b\u8bd5\u6587\u672c\uff0c\u6211\u4eec\u5728"
      U"\u8fd9\u91cc\u8f93\u5165\u4e2d\u6587\u5b57\u7b26\u3002",
  };
  std::mt19937 rng(7);
  std::u32string s;
  while (s.size() < 1000) s += sentences[rng() % 3];
  s.resize(1000);
  return s;
}

std::u32string chinese_text() {
  std::mt19937 rng(11);
  std::u32string s;
  for (int i = 0; i < 1000; ++i) s.push_back(char32_t(0x4E00 + rng() % 500));
  return s;
}

struct Run {
  double rate = 0;  // characters per second
  bool exact = false;
  std::size_t arrived = 0;
};

// Waits until every character arrived, or nothing more came for 10 s, and judges what came: the
// rate counts to the last character that arrived.
Run judge(testutil::XLogger& l, const std::u32string& want, Clock::time_point t0) {
  std::size_t seen = 0;
  auto last_change = Clock::now();
  for (;;) {
    std::size_t now = l.typed().size();
    if (now != seen) seen = now, last_change = Clock::now();
    if (now >= want.size() || Clock::now() - last_change > std::chrono::seconds(10)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  Run r;
  const auto got = l.typed();
  r.rate = double(got.size()) / std::chrono::duration<double>(last_change - t0).count();
  r.exact = got == want;
  r.arrived = got.size();
  return r;
}

Run ours(testutil::XLogger& l, const std::u32string& text) {
  l.clear();
  input::SessionInput session(1);
  const auto t0 = Clock::now();
  session.forward({E::Text{utf8_of(text)}}, std::nullopt);
  return judge(l, text, t0);
}

Run xdotool(testutil::XLogger& l, const std::u32string& text, const std::string& file, const std::vector<std::string>& extra) {
  l.clear();
  std::vector<std::string> args{"xdotool", "type"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--file", file});
  const auto t0 = Clock::now();
  auto child = tessary::testing::spawn(args, tessary::testing::current_environment());
  Run r = judge(l, text, t0);
  child.wait(std::chrono::seconds(60));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!tessary::testing::on_path("xdotool")) {
    std::printf("no xdotool on PATH\n");
    return 1;
  }
  auto x = tessary::testing::Xvfb::start();
  if (!x) {
    std::printf("no Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  setenv("DISPLAY", x->display().c_str(), 1);
  auto logger = testutil::XLogger::start(x->display());
  if (!logger) return 1;
  auto& l = **logger;

  for (const auto& text : {mixed_text(), chinese_text()}) {
    std::set<char32_t> distinct(text.begin(), text.end());
    char file[] = "/tmp/tessary-typing-XXXXXX";
    int fd = mkstemp(file);
    if (fd < 0) return 1;
    const std::string bytes = utf8_of(text);
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return 1;
    close(fd);

    struct Row {
      const char* name;
      std::vector<double> rates;
      int exact = 0;
      std::size_t worst = SIZE_MAX;
    } rows[] = {{"tessary-input"}, {"xdotool type"}, {"xdotool type --delay 0"}};
    for (int i = 0; i < rounds; ++i) {
      Run runs[] = {ours(l, text), {}, {}};
      // The injector gives its spare codes back after a quiet second; xdotool starts on the
      // keymap as the user has it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      runs[1] = xdotool(l, text, file, {});
      runs[2] = xdotool(l, text, file, {"--delay", "0"});
      for (int k = 0; k < 3; ++k) {
        rows[k].rates.push_back(runs[k].rate);
        rows[k].exact += runs[k].exact;
        rows[k].worst = std::min(rows[k].worst, runs[k].arrived);
      }
    }
    unlink(file);
    std::printf("typing %zu characters (%zu distinct) into an X client, median of %d rounds:\n", text.size(),
                distinct.size(), rounds);
    for (const auto& r : rows)
      std::printf("  %-24s %7.0f characters/s  exact in %d of %d rounds (fewest arrived: %zu)\n", r.name,
                  median(r.rates), r.exact, rounds, r.worst);
    std::printf("  tessary-input / xdotool type: %.2fx (goal >= 2)\n", median(rows[0].rates) / median(rows[1].rates));
  }
  logger->reset();
  x->stop();
  return 0;
}
