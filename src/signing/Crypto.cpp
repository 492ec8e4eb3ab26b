#include "signing/Crypto.h"

#include <gcrypt.h>

#include <mutex>

namespace kelvo::crypto {

namespace {

// The library is set up once, before its first use, from whichever thread
// comes first. Nothing here holds a secret: no secure memory is asked for.
void Ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// An S-expression, released with its owner.
class TSexp {
 public:
  TSexp() = default;
  ~TSexp() { gcry_sexp_release(Value); }
  TSexp(const TSexp&) = delete;
  TSexp& operator=(const TSexp&) = delete;
  gcry_sexp_t* operator&() { return &Value; }
  gcry_sexp_t Get() const { return Value; }

 private:
  gcry_sexp_t Value = nullptr;
};

template <size_t N>
std::array<uint8_t, N> Digest(int algorithm, const uint8_t* data, size_t size) {
  Ready();
  std::array<uint8_t, N> out{};
  gcry_md_hash_buffer(algorithm, out.data(), data, size);
  return out;
}

}  // namespace

bool Ed25519KeyUsable(const std::array<uint8_t, 32>& key) {
  // y is little-endian in bits 0 to 254; bit 255 is the sign of x.
  bool high = (key[31] & 0x7F) != 0;
  for (size_t i = 24; i < 31; ++i) high = high || key[i] != 0;
  bool belowPrime = (key[31] & 0x7F) != 0x7F || key[0] < 0xED;
  for (size_t i = 1; i < 31; ++i) belowPrime = belowPrime || key[i] != 0xFF;
  return high && belowPrime;
}

bool Ed25519Verify(const std::array<uint8_t, 32>& key, const uint8_t* message, size_t size,
                   const std::array<uint8_t, 64>& signature) {
  if (!Ed25519KeyUsable(key)) return false;
  Ready();
  // S-expressions take lengths as int: a message past that is no file this
  // tool sends.
  if (size > 0x7FFFFFFF) return false;
  TSexp publicKey, signed_, data;
  if (gcry_sexp_build(&publicKey, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      key.data()) != 0 ||
      gcry_sexp_build(&signed_, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0 ||
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(size),
                      message) != 0)
    return false;
  return gcry_pk_verify(signed_.Get(), data.Get(), publicKey.Get()) == 0;
}

std::array<uint8_t, 64> Blake2b512(const uint8_t* data, size_t size) {
  return Digest<64>(GCRY_MD_BLAKE2B_512, data, size);
}

std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t size) { return Digest<32>(GCRY_MD_SHA256, data, size); }

std::string Sha256Text(const uint8_t* data, size_t size) {
  static const char* const Digits = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : Sha256(data, size)) {
    text += Digits[byte >> 4];
    text += Digits[byte & 15];
  }
  return text;
}

}  // namespace kelvo::crypto
