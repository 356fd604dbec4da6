/*
 * Checks a detached Ed25519 signature against one process-wide public key. The key is decoded from
 * a build-time hex constant on first use and guarded by keyMu; Verify takes a copy of it and
 * leaves the work to verifyWith, which checks both lengths before it calls OpenSSL.
 */
#include "internal/update/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string>

#include "update_release_key.h"

namespace quorvel::update {

namespace {

constexpr size_t kSignatureSize = 64;
constexpr size_t kPublicKeySize = 32;

}  // namespace

std::string keyFromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return {};
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};  // a malformed setting trusts nothing
    // The pair "a3" gives 10 * 16 + 3 = 163.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

std::mutex keyMu;
// Returns a reference to shared state, so callers hold keyMu while they use it. The static is
// filled on the first call.
std::string& trustedKey() {
  static std::string key = keyFromHex(QUORVEL_RELEASE_PUBLIC_KEY_HEX);
  return key;
}

}  // namespace

std::string releasePublicKey() {
  std::lock_guard lock(keyMu);
  return trustedKey();
}

void trustOnlyKeyForTesting(std::string_view rawKey) {
  std::lock_guard lock(keyMu);
  trustedKey() = std::string(rawKey);
}

Status verifyWith(std::string_view publicKey, std::string_view manifest, std::string_view signature) {
  if (signature.size() != kSignatureSize)
    return fail(errorf("update: signature is {} bytes, want {}", signature.size(), kSignatureSize));
  // keyFromHex does not check the length, so a key of another size, or the empty result of
  // malformed text, is refused here.
  if (publicKey.size() != kPublicKeySize)
    return fail(errorf("update: public key is {} bytes, want {}", publicKey.size(), kPublicKeySize));
  const Error refused("update: signature verification failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return fail(refused);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Pure Ed25519: no digest is named, the message goes in whole.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return fail(refused);
  // The result is 1 for a valid signature, 0 for a mismatch and may be negative on other errors,
  // so only 1 is accepted.
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
  if (ok != 1) return fail(refused);
  return {};
}

Status Verify(std::string_view manifest, std::string_view signature) {
  return verifyWith(releasePublicKey(), manifest, signature);
}

}  // namespace quorvel::update
