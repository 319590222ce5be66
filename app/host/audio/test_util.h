#pragma once
// Helpers of the sound and microphone tests: a session whose audio queue the test reads,
// tones, Opus decoding and a frequency estimate.

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "app/host/audio/audio.h"
#include "app/host/audio/session_link.h"
#include "app/host/mic/mic.h"
#include "proto/media/media.h"

namespace tessary::app::testutil {

// A session whose send queue is a list the test reads.
struct TestSession {
  explicit TestSession(std::uint64_t id, std::size_t queue_capacity = host::kAudioQueueCapacity) {
    s.session_id = id;
    s.audio_queue = std::make_shared<host::AudioQueue>(queue_capacity);
    s.audio_sender = host::AudioQueueSender(s.audio_queue);
    s.push_send_queue = [this](proto::HostMsg m) -> Status {
      if (refuse) return fail("the send queue is closed");
      sent.push_back(std::move(m));
      return {};
    };
  }
  ~TestSession() {
    if (s.audio) audio::stop_system_audio(*s.audio);
    mic::stop_mic(s);
  }
  TestSession(const TestSession&) = delete;
  std::vector<host::MediaRecord> drain() {
    std::vector<host::MediaRecord> out;
    while (auto r = s.audio_queue->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Reads the audio queue into `got` until it holds `n` records or `limit` passes.
  bool collect(std::vector<host::MediaRecord>& got, std::size_t n, std::chrono::milliseconds limit);
  host::HostSession s;
  std::vector<proto::HostMsg> sent;
  bool refuse = false;
};

inline std::vector<float> tone(double hz, std::size_t frames, unsigned channels, std::uint32_t rate = 48000,
                               float amplitude = 0.5f, std::size_t phase_frames = 0) {
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float v = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(i + phase_frames) / rate));
    for (unsigned c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool TestSession::collect(std::vector<host::MediaRecord>& got, std::size_t n, std::chrono::milliseconds limit) {
  return eventually([&] {
    auto more = drain();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= n;
  }, limit);
}

// Decodes the Opus payloads of audio records into interleaved samples.
inline std::vector<float> decode_records(const std::vector<host::MediaRecord>& records, int channels) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, channels, &err);
  std::vector<float> out, buf(5760 * channels);
  for (const auto& r : records) {
    auto payload = proto::media_payload(*r);
    int n = opus_decode_float(dec, payload.data(), int(payload.size()), buf.data(), 5760, 0);
    if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + n * channels);
  }
  opus_decoder_destroy(dec);
  return out;
}

// The frequency of channel 0 from the median spacing of its rising zero crossings (placed
// between samples by interpolation), so that dropouts and edges don't move the estimate.
inline double frequency(const std::vector<float>& samples, int channels, std::uint32_t rate = 48000) {
  std::vector<double> at;
  float prev = 0;
  for (std::size_t i = 0, n = 0; i + std::size_t(channels) <= samples.size(); i += std::size_t(channels), ++n) {
    float cur = samples[i];
    if (n > 0 && prev < 0 && cur >= 0 && cur - prev > 0.01f) at.push_back(double(n - 1) + double(-prev) / double(cur - prev));
    prev = cur;
  }
  if (at.size() < 3) return 0;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + std::ptrdiff_t(gaps.size() / 2), gaps.end());
  return rate / gaps[gaps.size() / 2];
}

}  // namespace tessary::app::testutil
