// minisign's key and signature formats, read by our parser and checked with
// the library's Ed25519 and BLAKE2b-512, on every platform: a key and two
// signatures (prehashed and legacy) that minisign made over one message.
#include <gtest/gtest.h>

#include <string>

#include "signing/Minisign.h"

namespace kelvo {
namespace {

// The signatures were made over exactly these bytes, trailing newline included. Changing the text
// makes every fixture fail to match.
const std::string Message = "Kelvo Boot Loader verifies, it does not sign.\n";
// The two-line .pub form: an untrusted comment line, then the base64 key line.
const std::string Key =
    "untrusted comment: minisign public key D4ED7F4C1E7619EC\n"
    "RWTsGXYeTH/t1OO62cHhwSsBAoNTWIKnj/cefpRLq3WPYJf0ETOugIZt\n";
const std::string Prehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTsGXYeTH/t1HhxRJBL6r6TbLBAa7hDN/VZFL//nblpPZ/eOayVz2mJhfnIZOyDRbQ0yQJOh4HNx4grtD7etlqr8LzAgVbbVAk=\n"
    "trusted comment: fixture, prehashed\n"
    "atTkTVkDn0jya9Aeug1M2Mz+BNu1Zwnk23leyeQ5lrlffUsh0QfqnMYf9008l6wbaFJn5E4S1+P9sLL1Cw9GAQ==\n";
const std::string Legacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTsGXYeTH/t1FBBV3dANBFGrSlAx3GfGUBPDExGpHoKwm5NhnWknsskzUUPOQDj19QL14zUnaLo26xzJFZWqQm691jipa3YIQ8=\n"
    "trusted comment: fixture, legacy\n"
    "9TNQSU8KyiZAEo0of/V9oFyzIdtlTuvhgGOpHvthUVYEHw8zjEzG+TW8PLGhXYKJSUwmjfk8WHDPRVVCV+KQDA==\n";

// An empty string from ParsePublicKey means success. If parsing fails, the failure is recorded and
// the key is still returned.
std::vector<TPublicKey> Trusted() {
  TPublicKey key;
  EXPECT_EQ(ParsePublicKey(Key, key), "");
  return {key};
}

// Another valid key under the trusted key's id, before it: a key id is only
// 8 bytes, so two keys may share one.
std::vector<TPublicKey> SameIdFirst() {
  TPublicKey other;
  EXPECT_EQ(ParsePublicKey("RWR6SBiDslKtSo0JcS5aIaF1AjW3FNtGjEJbiGsBM+RpiOpQ3YFIs/FH", other), "");
  const std::vector<TPublicKey> trusted = Trusted();
  // Forcing the trusted id onto a different key puts two candidates under one id, with the wrong
  // one first. The row that uses this expects svTrusted, so the check must not stop at the first
  // key whose id matches.
  other.KeyId = trusted[0].KeyId;
  return {other, trusted[0]};
}

TSignatureVerdict Verdict(const std::string& message, const std::string& signature,
                          const std::vector<TPublicKey>& keys = Trusted()) {
  // Only the verdict is kept; the key id and trusted comment are checked in
  // VerifiesWhatMinisignSigned.
  return CheckSignature(reinterpret_cast<const uint8_t*>(message.data()), message.size(), signature, keys).Verdict;
}

std::string With(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced. If from is absent, find returns npos and
  // std::string::replace throws std::out_of_range, which fails the test instead of passing
  // silently.
  return text.replace(text.find(from), from.size(), to);
}

TEST(Minisign, VerifiesWhatMinisignSigned) {
  TPublicKey key;
  ASSERT_EQ(ParsePublicKey(Key, key), "");
  // This must equal the id written in Key's untrusted comment line.
  EXPECT_EQ(KeyIdText(key.KeyId), "D4ED7F4C1E7619EC") << "the id minisign shows";
  const TSignatureCheck check =
      CheckSignature(reinterpret_cast<const uint8_t*>(Message.data()), Message.size(), Prehashed, {key});
  EXPECT_EQ(check.Verdict, svTrusted);
  EXPECT_EQ(check.KeyId, "D4ED7F4C1E7619EC");
  // The comment comes back without its "trusted comment: " prefix and without the line end.
  EXPECT_EQ(check.TrustedComment, "fixture, prehashed");
  EXPECT_EQ(Verdict(Message, Legacy), svTrusted);
  // Line ends of another system, and the base64 line alone as the key.
  std::string crlf;
  // Every \n becomes \r\n, so the parser has to strip the \r from each line before decoding.
  for (const char c : Prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Verdict(Message, crlf), svTrusted);
  TPublicKey bare;
  // A lone base64 line with no comment and no newline must give the same key bytes as the two-line
  // form.
  EXPECT_EQ(ParsePublicKey("RWTsGXYeTH/t1OO62cHhwSsBAoNTWIKnj/cefpRLq3WPYJf0ETOugIZt", bare), "");
  EXPECT_EQ(bare.Key, key.Key);
}

TEST(Minisign, EveryAlterationIsToldApart) {
  struct TRow {
    const char* Name;
    std::string Message, Signature;
    TSignatureVerdict Verdict;
    std::vector<TPublicKey> Keys;
  };
  std::string changed = Message;
  // Flipping the low bit of the fourth byte changes the content but keeps the length, separating
  // this case from the "one byte longer" row.
  changed[3] ^= 1;
  // Each verdict is kept apart. svMismatch covers altered content, altered signature bytes or the
  // altered algorithm field. svComment covers an altered trusted comment. svUntrustedKey means no
  // key carries the id: an empty list, or an altered id. svDamaged covers malformed structure, bad
  // base64 or leftover bits.
  const TRow rows[] = {
      {"a byte of the file changed", changed, Prehashed, svMismatch, Trusted()},
      {"a byte changed, legacy form", changed, Legacy, svMismatch, Trusted()},
      {"the file one byte longer", Message + " ", Prehashed, svMismatch, Trusted()},
      {"the trusted comment changed", Message, With(Prehashed, "fixture, prehashed", "fixture, prehashed!"), svComment,
       Trusted()},
      {"no key trusted", Message, Prehashed, svUntrustedKey, {}},
      {"the signature bytes changed", Message, With(Prehashed, "RUTsGXYeTH/t1Hhx", "RUTsGXYeTH/t1Hhy"), svMismatch,
       Trusted()},
      {"the key id changed", Message, With(Prehashed, "RUTsGXYeTH/t1Hhx", "RUTsGXYeTH/t2Hhx"), svUntrustedKey,
       Trusted()},
      {"the algorithm changed (prehashed read as legacy)", Message, With(Prehashed, "RUTs", "RWTs"), svMismatch,
       Trusted()},
      {"an unknown algorithm", Message, With(Prehashed, "RUTs", "RVTs"), svDamaged, Trusted()},
      {"a truncated signature line", Message, With(Prehashed, "VAk=\n", "\n"), svDamaged, Trusted()},
      {"a character outside base64", Message, With(Prehashed, "RUTs", "RU*s"), svDamaged, Trusted()},
      {"padding in the middle", Message, With(Prehashed, "RUTs", "RU=s"), svDamaged, Trusted()},
      {"no trusted comment line", Message, With(Prehashed, "trusted comment: ", "comment: "), svDamaged, Trusted()},
      {"a short global signature", Message, With(Prehashed, "GAQ==", "GA=="), svDamaged, Trusted()},
      {"an empty file", Message, "", svDamaged, Trusted()},
      {"lines past the four", Message, Prehashed + "more\n", svDamaged, Trusted()},
      {"bits left over in the signature line", Message, With(Prehashed, "VbbVAk=", "VbbVAl="), svDamaged, Trusted()},
      {"bits left over in the global signature", Message, With(Prehashed, "GAQ==", "GAR=="), svDamaged, Trusted()},
      {"another trusted key with the same id, listed first", Message, Prehashed, svTrusted, SameIdFirst()},
  };
  for (const TRow& row : rows) EXPECT_EQ(Verdict(row.Message, row.Signature, row.Keys), row.Verdict) << row.Name;
  // With no signature (nullopt), the verdict is svMissing; the null message of length 0 is passed
  // alongside it.
  EXPECT_EQ(CheckSignature(nullptr, 0, std::nullopt, Trusted()).Verdict, svMissing);
}

TEST(Minisign, KeysAndTrustFilesAreReadStrictly) {
  TPublicKey key;
  // Every one of these must be refused: empty text, a comment alone, an unknown algorithm, a
  // truncated key, two keys in one text, and a key line far too short.
  for (const std::string& bad :
       {std::string(), std::string("untrusted comment: x\n"), With(Key, "RWTs", "RVTs"), With(Key, "IZt", "IZ"),
        Key + "RWTsGXYeTH/t1OO62cHhwSsBAoNTWIKnj/cefpRLq3WPYJf0ETOugIZt\n", std::string("RWTs\n")})
    EXPECT_NE(ParsePublicKey(bad, key), "") << bad;
  // A key the library cannot take (a y so small that libgcrypt 1.10 aborts on
  // it, or one past the field's prime) is refused when it is read.
  for (const char* line : {"RWTsGXYeTH/t1AEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                           "RWTsGXYeTH/t1P////////////////////////////////////////9/"})
    EXPECT_EQ(ParsePublicKey(line, key), "the key is no valid Ed25519 public key") << line;
  std::vector<TPublicKey> keys;
  // Comment lines, blank lines and both key forms are accepted. The same key given twice yields
  // two entries, so duplicates are kept.
  EXPECT_EQ(ParsePublicKeys("# the line's keys\n\n" + Key + "RWTsGXYeTH/t1OO62cHhwSsBAoNTWIKnj/cefpRLq3WPYJf0ETOugIZt\n",
                            keys),
            "");
  EXPECT_EQ(keys.size(), 2u);
  keys.clear();
  EXPECT_EQ(ParsePublicKeys(Key + "garbage\n", keys), "line 3: the key is not 42 bytes of base64");
}

}  // namespace
}  // namespace kelvo
