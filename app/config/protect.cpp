/*
 * Seals secrets into text fit for a TOML value and opens them again. Sealing passes the bytes to
 * the process-wide secret store with the role's label, then encodes the blob as base64. Opening
 * goes the other way and must name the same role, because the store is given that role's label
 * again.
 */
#include "app/config/protect.h"

#include <sodium.h>

#include "app/config/text.h"

namespace tessary::app::config {

std::string_view secret_label(SecretRole role) {
  switch (role) {
    case SecretRole::HostIdentity: return "tessary host identity v1";
    case SecretRole::PairingCode: return "tessary pairing code v1";
    case SecretRole::ConsoleIdentity: return "tessary console identity v1";
    case SecretRole::DeviceCode: return "tessary saved device code v1";
    case SecretRole::ControlCodeSecret: return "tessary control code secret v1";
  }
  return "";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The macro counts the terminating zero: 16 bytes need 24 characters, so it gives 25 and the
  // resize below cuts it back.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters carry at most three bytes; the extra 3 covers what the division drops.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, sodium reports success even when it stops early, so the end must be
  // compared too. The null ignore list rejects inner white space.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid base64");
  out.resize(len);
  return out;
}

Result<std::string> protect_secret(std::span<const std::uint8_t> secret, SecretRole role) {
  auto blob = os::secret_store()->protect(secret, secret_label(role));
  if (!blob) return fail(std::move(blob.error()));
  std::string text = base64_encode(*blob);
  sodium_memzero(blob->data(), blob->size());
  return text;
}

Result<std::string> protect_secret(std::string_view secret, SecretRole role) {
  return protect_secret(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), role);
}

Result<os::SecretBytes> unprotect_secret(std::string_view text, SecretRole role) {
  auto blob = base64_decode(trim(text));
  if (!blob) return fail(std::move(blob.error()));
  return os::secret_store()->unprotect(*blob, secret_label(role));
}

}  // namespace tessary::app::config
