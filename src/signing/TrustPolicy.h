#pragma once
// Which keys the tool trusts, and the verdict on a file read for sending:
// keys given with --trust and the system-wide trust file, when present. With
// neither there is no policy, and nothing is checked.
#include <string>
#include <vector>

#include "signing/Minisign.h"

namespace kelvo {

// Where the system-wide trust file lies: /etc/kelvo/trusted-keys, or
// %ProgramData%\Kelvo Boot Loader\trusted-keys on Windows.
std::string SystemTrustFile();

class TTrustPolicy {
 public:
  // A key file given by the user: read whole or an EKelvoError saying why.
  void AddKeyFile(const std::string& path);
  // The system's trust file: nothing when it is not there. Present but
  // unreadable or garbled, it still makes a policy, under which nothing is
  // trusted (what the administrator meant to allow cannot be known).
  void AddTrustFile(const std::string& path);
  bool Exists() const { return FExists; }
  const std::vector<TPublicKey>& Keys() const { return FKeys; }
  // The file at path, whose bytes are data: its signature (path.minisig)
  // checked against the keys.
  TSignatureCheck Check(const std::string& path, const uint8_t* data, size_t size) const;
  // Why the trust file could not be used ("" when it could).
  const std::string& Problem() const { return FProblem; }

 private:
  std::vector<TPublicKey> FKeys;
  bool FExists = false;
  std::string FProblem;
};

// The signature's file beside the file it signs.
std::string SignatureFileOf(const std::string& path);

// What a refusal says ("the file has no signature (fw.fw.minisig not
// found)"), for the log and the diagnostics; name is the signed file's name.
std::string SignatureFault(const TSignatureCheck& check, const std::string& name, const std::string& problem);

}  // namespace kelvo
