// minisign's key and signature parsers on any text, and the check of any
// signature text against a fixed key: no crash, no hang, and nothing the
// parsers did not read whole is ever trusted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "signing/Minisign.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TPublicKey key;
  const bool keyRead = ParsePublicKey(text, key).empty();
  std::vector<TPublicKey> keys;
  const bool keysRead = ParsePublicKeys(text, keys).empty();
  if (keyRead && keysRead && keys.empty()) std::abort();  // a key is a key in a trust file too
  TSignature signature;
  const bool signatureRead = ParseSignature(text, signature).empty();
  // The fuzzer's text as the signature of a short message, under a real key
  // (given the id the text names, so that the check reaches the library),
  // and under the key the text itself may be: only a text that parses gets
  // past svDamaged, and nothing the fuzzer makes is a valid signature.
  static TPublicKey fixture = [] {
    TPublicKey k;
    ParsePublicKey("RWTsGXYeTH/t1OO62cHhwSsBAoNTWIKnj/cefpRLq3WPYJf0ETOugIZt", k);
    return k;
  }();
  TPublicKey trusted = fixture;
  trusted.KeyId = signature.KeyId;
  const uint8_t message[] = "kelvo";
  const TSignatureCheck check = CheckSignature(message, sizeof message, text, {trusted});
  if (!signatureRead && check.Verdict != svDamaged) std::abort();
  if (check.Verdict == svTrusted) std::abort();
  if (keyRead) CheckSignature(message, sizeof message, text, {key});
  return 0;
}
