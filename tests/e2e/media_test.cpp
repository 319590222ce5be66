// Sound both ways, as a user meets it: a tone played on the host's sound server is heard in the
// web console (its frequency measured on what the page plays), and the console's microphone
// (Chromium's fake capture playing a tone file) comes out of the host's virtual microphone,
// recorded from `tessary_mic_in` the way any program on the host would record it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/rig.h"
#include "tests/fixtures/process.h"

namespace tessary::e2e {
namespace {

constexpr int kRate = 48000;
constexpr double kHostTone = 880;  // played on the host
constexpr double kMicTone = 440;   // spoken into the console

// A mono 16-bit PCM WAV file of a sine tone.
void write_tone(const std::filesystem::path& path, double hz, double seconds) {
  const auto n = static_cast<std::uint32_t>(seconds * kRate);
  std::vector<std::int16_t> pcm(n);
  for (std::uint32_t i = 0; i < n; ++i)
    pcm[i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * hz * i / kRate)));
  auto u32 = [](std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4), u32(o, 36 + n * 2), o.write("WAVEfmt ", 8), u32(o, 16), u16(o, 1), u16(o, 1);
  u32(o, kRate), u32(o, kRate * 2), u16(o, 2), u16(o, 16), o.write("data", 4), u32(o, n * 2);
  o.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
}

// The strongest frequency between `lo` and `hi` Hz (in 2 Hz steps, Goertzel's power at each),
// or 0 when the samples are silent.
double strongest_hz(std::span<const float> s, double lo, double hi) {
  double energy = 0;
  for (float v : s) energy += double(v) * v;
  if (s.empty() || std::sqrt(energy / s.size()) < 1e-3) return 0;
  double best = 0, best_power = -1;
  for (double f = lo; f <= hi; f += 2) {
    const double k = 2 * std::cos(2 * std::numbers::pi * f / kRate);
    double a = 0, b = 0;
    for (float v : s) {
      const double c = v + k * a - b;
      b = a;
      a = c;
    }
    const double power = a * a + b * b - k * a * b;
    if (power > best_power) best_power = power, best = f;
  }
  return best;
}

TEST(EndToEndMedia, HostToneHeardInTheConsoleAndConsoleMicrophoneOnTheHost) {
  auto started = Rig::start({.access = "open", .consent = "unattended"});
  ASSERT_TRUE(started) << started.error();
  Rig& rig = **started;
  const auto host_tone = rig.dir() / "host-tone.wav", mic_tone = rig.dir() / "mic-tone.wav";
  write_tone(host_tone, kHostTone, 30);
  write_tone(mic_tone, kMicTone, 10);
  E2E_STEP(code, rig.code());
  E2E_OPEN_BROWSER(rig, {.fake_mic = mic_tone.string()});
  E2E_STEP(live, rig.browser({{"do", "connect"}, {"code", *code}}));

  // The host's speakers play a tone; the console plays what the host sends.
  tessary::testing::Child player = tessary::testing::spawn({"/usr/bin/paplay", host_tone.string()},
                                         {"PULSE_SERVER=" + rig.sound().server(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(player);
  auto heard = rig.browser({{"do", "tone"}, {"hz", kHostTone}, {"timeoutMs", 30000}}, 40s);
  player.stop();
  ASSERT_TRUE(heard) << heard.error();

  // The console's microphone switched on, as the user does it; the host records its virtual
  // microphone until the console's tone comes out of it.
  E2E_STEP(menu, rig.browser({{"do", "click"}, {"role", "button"}, {"name", "Microphone"}}));
  E2E_STEP(on, rig.browser({{"do", "click"}, {"role", "switch"}, {"name", "Send this computer's microphone"}}));
  double found = 0;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && std::abs(found - kMicTone) > 10) {
    std::string raw;
    rig.sound().run({"/bin/sh", "-c",
                     "parec --device=tessary_mic_in --format=float32le --rate=48000 --channels=1 --raw"
                     " | head -c 96000"},
                    &raw);
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    found = strongest_hz(samples, 100, 2000);
  }
  EXPECT_NEAR(found, kMicTone, 10) << "the host's virtual microphone didn't carry the console's tone";
}

}  // namespace
}  // namespace tessary::e2e
