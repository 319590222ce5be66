// Sequences of microphone records through loss concealment, decoding and skip-ahead, then out
// through the output conversion.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/host/mic/mic.h"

using namespace tessary::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto jitter = mic::make_mic_jitter();
  if (!jitter) std::abort();
  mic::MicJitter& j = *jitter;
  j.buffer.clear();
  j.have_seq = false;
  j.buffering = true;
  // Each record: a length byte, then that many bytes.
  std::size_t at = 0;
  while (at < size) {
    std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    mic::accept_mic_packet(j, std::span(data + at + 1, len));
    if (j.buffer.size() > 9600) std::abort();  // skip-ahead bounds the delay
    at += 1 + len;
  }
  static const mic::Format formats[] = {{audio::SampleKind::F32, 1, 48000, 4},
                                        {audio::SampleKind::I16, 2, 44100, 4},
                                        {audio::SampleKind::I24, 2, 96000, 8},
                                        {audio::SampleKind::I32, 1, 8000, 4}};
  const mic::Format& f = formats[size % 4];
  mic::MicResampler rs{48000.0 / f.rate, 1.0, 0, 0};
  std::vector<std::uint8_t> out(f.block_align * 480 + 3);
  mic::fill_mic_buffer(j, rs, f, out.data(), out.size());
  return 0;
}
