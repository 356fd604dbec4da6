// The manifest's detached signature: 64 raw bytes of pure Ed25519 over the
// manifest exactly as served. The key it must verify under is fixed when the
// program is built (the CMake setting QUORVEL_RELEASE_PUBLIC_KEY), never read
// from .env or the environment: the page can write .env, and whoever can
// choose the key can choose what gets installed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::update {

// The 32 raw bytes of the key the program trusts for releases.
std::string releasePublicKey();

// Raw key bytes from 64 hexadecimal digits; "" for malformed text.
std::string keyFromHex(std::string_view hex);

// Replaces the trusted key for the whole process. Only the test build of
// the program (quorvel.editor-test-release) and the tests call it, before
// anything is fetched; the shipping program never does, and no input of the
// program reaches it.
void trustOnlyKeyForTesting(std::string_view rawKey);

// No error when `signature` is valid for `manifest` under the release key.
Status Verify(std::string_view manifest, std::string_view signature);
// The same under a given raw public key.
Status verifyWith(std::string_view publicKey, std::string_view manifest, std::string_view signature);

}  // namespace quorvel::update
