/*
 * Reads minisign's public key and signature text into fixed-size fields and checks a file's bytes
 * against them. Each text is cut into lines, and each line's base64 is decoded strictly to the
 * exact byte count its form needs, with the leading two bytes naming the algorithm. CheckSignature
 * parses the signature, then tries every trusted key whose 8-byte id matches. For each, it
 * verifies first the signature over the file or its BLAKE2b-512 digest, then the global signature
 * over that signature plus the trusted comment.
 */
#include "signing/Minisign.h"

#include <algorithm>
#include <cstring>

#include "signing/Crypto.h"

namespace kelvo {

namespace {

constexpr const char* UntrustedPrefix = "untrusted comment:";
constexpr const char* TrustedPrefix = "trusted comment: ";
// Lines past this are no key or signature line: a file of any size is read
// without holding more than this of one line at a time.
constexpr size_t LongestLine = 8192;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 of exactly size bytes: the right length, the padding the
// size needs and only there, no other characters, no bits left over.
bool Base64(const std::string& text, uint8_t* out, size_t size) {
  // For the sizes used here: 42 bytes need 56 characters and no padding, 74 need 100 with one '=',
  // and 64 need 88 with two.
  const size_t pad = (3 - size % 3) % 3;
  if (text.size() != (size + 2) / 3 * 4) return false;
  uint32_t bits = 0;
  int held = 0;
  size_t written = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i >= text.size() - pad) {
      if (text[i] != '=') return false;
      continue;
    }
    const int value = Base64Value(text[i]);
    if (value < 0) return false;
    bits = (bits << 6 | static_cast<uint32_t>(value)) & 0xFFFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (written == size) return false;
      out[written++] = static_cast<uint8_t>(bits >> held);
    }
  }
  // Bits left after the last byte must be zero: for 64 bytes, 86 characters give 516 bits, and the
  // 4 spare ones must be clear, so only one text decodes to a given set of bytes.
  return written == size && (bits & ((1u << held) - 1)) == 0;
}

// The text's lines, without their line ends (LF or CR LF).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A line is cut at LongestLine + 1 characters, which is still too long for any base64 line
    // here, so it is refused by its length without being held whole.
    std::string line = text.substr(start, std::min(end - start, LongestLine + 1));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

std::string KeyLine(const std::string& line, TPublicKey& key) {
  // The 42 bytes are the two-letter algorithm tag, the 8-byte key id and the 32-byte key.
  uint8_t bytes[42];
  if (!Base64(line, bytes, sizeof bytes)) return "the key is not 42 bytes of base64";
  if (bytes[0] != 'E' || bytes[1] != 'd') return "the key is no Ed25519 key";
  std::memcpy(key.KeyId.data(), bytes + 2, 8);
  std::memcpy(key.Key.data(), bytes + 10, 32);
  if (!crypto::Ed25519KeyUsable(key.Key)) return "the key is no valid Ed25519 public key";
  return std::string();
}

// The signature checked with one key: over the file (or its digest), then
// the global signature over it and the trusted comment.
TSignatureVerdict Verify(const TPublicKey& key, const TSignature& signature, const uint8_t* data, size_t size) {
  if (signature.Prehashed) {
    const std::array<uint8_t, 64> digest = crypto::Blake2b512(data, size);
    if (!crypto::Ed25519Verify(key.Key, digest.data(), digest.size(), signature.Bytes)) return svMismatch;
  } else if (!crypto::Ed25519Verify(key.Key, data, size, signature.Bytes)) {
    return svMismatch;
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment's text, so
  // an edited comment gives svComment while the file itself still matches.
  std::vector<uint8_t> global(signature.Bytes.begin(), signature.Bytes.end());
  global.insert(global.end(), signature.TrustedComment.begin(), signature.TrustedComment.end());
  if (!crypto::Ed25519Verify(key.Key, global.data(), global.size(), signature.Global)) return svComment;
  return svTrusted;
}

}  // namespace

std::string ParsePublicKey(const std::string& text, TPublicKey& key) {
  std::vector<std::string> lines = Lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() == 2 && StartsWith(lines[0], UntrustedPrefix)) return KeyLine(lines[1], key);
  if (lines.size() == 1) return KeyLine(lines[0], key);
  return "a public key is its base64 line, alone or after its untrusted comment";
}

std::string ParsePublicKeys(const std::string& text, std::vector<TPublicKey>& keys) {
  const std::vector<std::string> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Parsing stops at the first bad key line and reports its 1-based number; keys read before it
    // stay appended to keys.
    if (line.empty() || line[0] == '#' || StartsWith(line, UntrustedPrefix)) continue;
    TPublicKey key;
    const std::string why = KeyLine(line, key);
    if (!why.empty()) return "line " + std::to_string(i + 1) + ": " + why;
    keys.push_back(key);
  }
  return std::string();
}

std::string ParseSignature(const std::string& text, TSignature& signature) {
  std::vector<std::string> lines = Lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !StartsWith(lines[0], UntrustedPrefix) || !StartsWith(lines[2], TrustedPrefix))
    return "not the four lines of a signature";
  uint8_t bytes[74];
  if (!Base64(lines[1], bytes, sizeof bytes)) return "the signature line is not 74 bytes of base64";
  // 'D' marks the prehashed form and 'd' the form signed over the file itself.
  if (bytes[0] != 'E' || (bytes[1] != 'D' && bytes[1] != 'd')) return "the signature is no Ed25519 signature";
  signature.Prehashed = bytes[1] == 'D';
  std::memcpy(signature.KeyId.data(), bytes + 2, 8);
  std::memcpy(signature.Bytes.data(), bytes + 10, 64);
  signature.TrustedComment = lines[2].substr(std::strlen(TrustedPrefix));
  if (!Base64(lines[3], signature.Global.data(), signature.Global.size()))
    return "the global signature is not 64 bytes of base64";
  return std::string();
}

std::string KeyIdText(const TKeyId& id) {
  // minisign shows the id as a little-endian 64-bit number.
  static const char* const Digits = "0123456789ABCDEF";
  std::string text;
  // Bytes are written last first: an id of 01 02 03 04 05 06 07 08 shows as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    text += Digits[id[i] >> 4];
    text += Digits[id[i] & 15];
  }
  return text;
}

TSignatureCheck CheckSignature(const uint8_t* data, size_t size, const std::optional<std::string>& text,
                               const std::vector<TPublicKey>& trusted) {
  TSignatureCheck check;
  if (!text) return check;
  TSignature signature;
  // The verdict steps forward as parsing succeeds: svMissing with no text, svDamaged when the text
  // cannot be parsed, and svUntrustedKey until some key's id matches.
  check.Verdict = svDamaged;
  if (!ParseSignature(*text, signature).empty()) return check;
  check.KeyId = KeyIdText(signature.KeyId);
  check.Verdict = svUntrustedKey;
  // A key id is only 8 bytes: two trusted keys may share one, and each is tried.
  for (const TPublicKey& key : trusted) {
    if (key.KeyId != signature.KeyId) continue;
    check.Verdict = Verify(key, signature, data, size);
    if (check.Verdict == svTrusted) {
      check.TrustedComment = signature.TrustedComment;
      return check;
    }
  }
  // When keys with the id matched but none verified, the verdict is that of the last key tried,
  // svMismatch or svComment.
  return check;
}

}  // namespace kelvo
