#pragma once
// The few primitives signatures and records need, from a well-kept library
// (libgcrypt, on both platforms) behind this small interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::crypto {

// Ed25519 (pure EdDSA) over message.
bool Ed25519Verify(const std::array<uint8_t, 32>& key, const uint8_t* message, size_t size,
                   const std::array<uint8_t, 64>& signature);
std::array<uint8_t, 64> Blake2b512(const uint8_t* data, size_t size);
std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t size);
// The SHA-256 as sha256sum writes it: 64 lowercase hexadecimal digits.
std::string Sha256Text(const uint8_t* data, size_t size);

}  // namespace kelvo::crypto
