#pragma once
// minisign's public keys and signatures, read and checked. The tool verifies
// and never signs: releases are signed with `minisign -S`. A signature is
// Ed25519 over the file's BLAKE2b-512 (or, in the legacy form, over the file
// itself), and a global signature over that signature and the trusted
// comment, so that the comment cannot be altered either.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

using TKeyId = std::array<uint8_t, 8>;

struct TPublicKey {
  TKeyId KeyId{};
  std::array<uint8_t, 32> Key{};
};

struct TSignature {
  bool Prehashed = true;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file
  TKeyId KeyId{};
  std::array<uint8_t, 64> Bytes{};
  std::string TrustedComment;  // what follows "trusted comment: "
  std::array<uint8_t, 64> Global{};
};

// A public key: a .pub file's text (an untrusted comment line, then the
// key's base64 line) or the base64 line alone. "" when read, else why not.
std::string ParsePublicKey(const std::string& text, TPublicKey& key);
// Every key of a trust file: one a line, each either alone or after its
// untrusted comment; blank lines and lines starting with # are passed over.
std::string ParsePublicKeys(const std::string& text, std::vector<TPublicKey>& keys);
// A .minisig file's four lines.
std::string ParseSignature(const std::string& text, TSignature& signature);

// The key id as minisign shows it: 16 hexadecimal digits.
std::string KeyIdText(const TKeyId& id);

// Why a signed file is refused, or that it is not.
enum TSignatureVerdict : uint8_t {
  svTrusted,       // made by a trusted key over these bytes, its comment intact
  svMissing,       // no signature beside the file
  svDamaged,       // the signature file cannot be read as one
  svUntrustedKey,  // made by a key that is not trusted
  svMismatch,      // does not match the file's bytes
  svComment,       // the trusted comment does not match its signature
  svNoPolicy,      // the trust file could not be used: nothing is trusted
};

struct TSignatureCheck {
  TSignatureVerdict Verdict = svMissing;
  std::string KeyId;           // of the signature, when it could be read
  std::string TrustedComment;  // when verified
};

// The file's bytes against its signature's text (none: missing) and the keys
// trusted.
TSignatureCheck CheckSignature(const uint8_t* data, size_t size, const std::optional<std::string>& signature,
                               const std::vector<TPublicKey>& trusted);

}  // namespace kelvo
