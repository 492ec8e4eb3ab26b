#pragma once
// The few primitives signatures and records need, from a well-kept library
// (libgcrypt, on both platforms) behind this small interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::crypto {

// Whether key can be an Ed25519 public key: its y below the field's prime,
// and not so small that the library's arithmetic trips over it (libgcrypt
// 1.10 aborts the process on a key whose y has fewer than 193 bits; no key
// made by a key generator is one, with odds of 2^-63).
bool Ed25519KeyUsable(const std::array<uint8_t, 32>& key);
// Ed25519 (pure EdDSA) over message; false for a key that is not usable.
bool Ed25519Verify(const std::array<uint8_t, 32>& key, const uint8_t* message, size_t size,
                   const std::array<uint8_t, 64>& signature);
std::array<uint8_t, 64> Blake2b512(const uint8_t* data, size_t size);
std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t size);
// The SHA-256 as sha256sum writes it: 64 lowercase hexadecimal digits.
std::string Sha256Text(const uint8_t* data, size_t size);

}  // namespace kelvo::crypto
