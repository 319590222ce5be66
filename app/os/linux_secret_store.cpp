/*
 * Encrypts values with XChaCha20-Poly1305 under one random key that is kept in a file. protect and
 * unprotect both get the key from load_key, which reads the file once and then answers from
 * memory; protect alone may create it. A protected value is a version byte, the nonce, then the
 * ciphertext with its tag. The label is authenticated but not stored, so unprotect must be given
 * the same one. secret_store hands out one shared store for the process, which set_secret_store
 * can replace.
 */
#include "app/os/secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace tessary::app::os {
namespace fs = std::filesystem;
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr const char* kOpenFailed = "unprotect (was config.toml copied from another computer?)";

// Makes missing parents too, then closes a directory of this user's to everyone else: mode 0755
// has 055 left under the mask 077, so it becomes 0700.
Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os("create_dir_all", ec.value()).context(dir.string()));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::os("stat", errno).context(dir.string()));
  // The key is only as private as the directory that holds it.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
    return fail(Error::os("chmod", errno).context(dir.string()));
  return {};
}

Result<std::vector<std::uint8_t>> read_key(const fs::path& p) {
  // Without waiting for a writer: a FIFO in the key's place must fail here, not hang the store.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(Error::os("open", errno).context(p.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf("{}: the key file isn't a regular file", p.string());
  }
  // Room for one byte too many, so that a longer file shows as 33 bytes and is refused instead of
  // being cut to 32.
  std::vector<std::uint8_t> key(kKeyLen + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file does, and then shows as a wrong length.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeyLen) {
    sodium_memzero(key.data(), key.size());
    return failf("{}: the key file has {} bytes, expected {}", p.string(), got, kKeyLen);
  }
  key.resize(kKeyLen);
  return key;
}

// Makes the key file once: written under a private name, then linked into place, so that two
// processes starting together agree on one key and nobody reads a half-written file.
Status create_key(const fs::path& p) {
  std::uint8_t key[kKeyLen];
  randombytes_buf(key, sizeof key);
  fs::path tmp = p;
  // The process id keeps two processes from writing the same temporary file; O_TRUNC reuses one
  // left by a crash.
  tmp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::os("open", errno).context(tmp.string()));
  // Synced before it is linked, so that after a crash the final name doesn't stand for a key that
  // never reached the disk.
  bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  sodium_memzero(key, sizeof key);
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(Error::os("write", e).context(tmp.string()));
  }
  // Unlike rename, link refuses to replace an existing file. Whoever comes second gets EEXIST,
  // which counts as success here: its own key is dropped and load_key reads the first one's.
  int r = ::link(tmp.c_str(), p.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (r != 0 && e != EEXIST) return fail(Error::os("link", e).context(p.string()));
  return {};
}

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(fs::path dir) : dir_(std::move(dir)) {}
  ~FileSecretStore() override {
    if (key_) sodium_memzero(key_->data(), key_->size());
  }

  Result<SecretBytes> protect(std::span<const std::uint8_t> data, std::string_view label) override {
    auto key = load_key(true);
    if (!key) return fail(std::move(key.error()).context("protect"));
    // The overhead is 1 + 24 + 16 = 41 bytes, so a value of 10 bytes takes 51.
    SecretBytes out(1 + kNonceLen + data.size() + kTagLen);
    out[0] = kVersion;
    std::uint8_t* nonce = out.data() + 1;
    // A nonce must not repeat under one key. 24 random bytes make that practically impossible
    // without a counter, and the same data protected twice looks different.
    randombytes_buf(nonce, kNonceLen);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonceLen, &clen, data.data(), data.size(),
                                               reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                                               nullptr, nonce, (*key)->data());
    out.resize(1 + kNonceLen + clen);
    return out;
  }

  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override {
    // The length check comes first: it makes blob[0] readable and keeps the subtraction below from
    // wrapping. Exactly 41 bytes is a protected empty value.
    if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != kVersion)
      return fail(Error("not a protected value of this program").context(kOpenFailed));
    // Opening never creates a key: a missing key can't open anything.
    auto key = load_key(false);
    if (!key) return fail(std::move(key.error()).context(kOpenFailed));
    SecretBytes out(blob.size() - 1 - kNonceLen - kTagLen);
    unsigned long long mlen = 0;
    // Changed bytes, another label and another key all fail the same tag check and can't be told
    // apart.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &mlen, nullptr, blob.data() + 1 + kNonceLen, blob.size() - 1 - kNonceLen,
            reinterpret_cast<const unsigned char*>(label.data()), label.size(), blob.data() + 1, (*key)->data()) != 0)
      return fail(Error("the value doesn't open with this account's key").context(kOpenFailed));
    out.resize(mlen);
    return out;
  }

 private:
  // The returned pointer outlives the lock because key_, once set, isn't changed until the store
  // is destroyed. A failure isn't remembered, so the next call tries the file again.
  Result<const std::vector<std::uint8_t>*> load_key(bool create) {
    std::lock_guard lock(mu_);
    if (key_) return &*key_;
    if (dir_.empty()) return fail("no directory for this account's key");
    // Has to come before the random bytes and the cipher are used. It returns 1 when already done,
    // so only a negative result is a failure.
    if (sodium_init() < 0) return fail("the cryptography library didn't start");
    fs::path p = dir_ / "secret.key";
    auto k = read_key(p);
    // Only a key that is surely absent is made; a directory that can't be searched is the
    // read's error.
    struct stat st {};
    // lstat counts a dangling link as present, so no key is made in its place.
    if (!k && create && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT) {
      if (auto st = ensure_private_dir(dir_); !st) return fail(std::move(st.error()));
      if (auto st = create_key(p); !st) return fail(std::move(st.error()));
      // Read back rather than kept from create_key, since another process's key may be the one in
      // place.
      k = read_key(p);
    }
    if (!k) return fail(std::move(k.error()));
    key_ = std::move(*k);
    return &*key_;
  }

  fs::path dir_;
  std::mutex mu_;
  std::optional<std::vector<std::uint8_t>> key_;
};

std::mutex g_key_mu;
std::shared_ptr<SecretStore> g_store;

}  // namespace

std::shared_ptr<SecretStore> make_file_secret_store(fs::path key_dir) {
  return std::make_shared<FileSecretStore>(std::move(key_dir));
}

// The first match wins, and a variable set to "" counts as unset. With none found the path is
// empty, which load_key reports when a key is first needed.
fs::path default_key_dir() {
  auto env = [](const char* n) -> const char* {
    const char* v = std::getenv(n);
    return v && *v ? v : nullptr;
  };
  if (const char* d = env("TESSARY_KEY_DIR")) return d;
  // Root's key must not depend on its environment (a service may run without HOME); it has a
  // directory of its own, as the machine's config.toml beside it is read by everyone.
  if (::geteuid() == 0) return "/var/lib/tessary/private";
  if (const char* x = env("XDG_CONFIG_HOME")) return fs::path(x) / "tessary";
  if (const char* h = env("HOME")) return fs::path(h) / ".config" / "tessary";
  return {};
}

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard lock(g_key_mu);
  // The environment is read at this first use, and again if set_secret_store was given null.
  if (!g_store) g_store = make_file_secret_store(default_key_dir());
  return g_store;
}

// Callers that already hold the earlier store keep it alive and go on using it.
void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_key_mu);
  g_store = std::move(store);
}

}  // namespace tessary::app::os
