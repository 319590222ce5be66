#pragma once
// Fixed-size and growable byte buffers for key material: wiped when they are dropped, and
// never printed (they have no formatter on purpose).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tessary::link {

// Overwrites `bytes` in a way the compiler may not elide.
void wipe(std::span<std::uint8_t> bytes);

template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> b) { std::copy(b.begin(), b.end(), bytes_.begin()); }
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  bool operator==(const Secret& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Secret32 = Secret<32>;

// A growable buffer of secret bytes (pairing passwords, Noise payloads in flight).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> b) : v_(b.begin(), b.end()) {}
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe(v_);
      v_ = std::move(o.v_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(v_); }

  void append(std::span<const std::uint8_t> b) {
    // Grow by hand so that no stale copy of the old contents is left behind unwiped.
    if (v_.size() + b.size() > v_.capacity()) {
      std::vector<std::uint8_t> n;
      n.reserve(std::max(v_.capacity() * 2, v_.size() + b.size()));
      n.assign(v_.begin(), v_.end());
      wipe(v_);
      v_.swap(n);
    }
    v_.insert(v_.end(), b.begin(), b.end());
  }
  std::span<const std::uint8_t> span() const { return v_; }
  const std::uint8_t* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }

 private:
  std::vector<std::uint8_t> v_;
};

}  // namespace tessary::link
