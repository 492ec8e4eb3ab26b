#include "signing/TrustPolicy.h"

#include <cerrno>
#include <optional>

#include "base/Errors.h"
#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "base/SettingsFile.h"
#include "base/SystemError.h"

namespace kelvo {

namespace {

// Key and signature files are a few lines; anything larger is not one.
constexpr std::uintmax_t LargestKeyFile = 1 << 20;

// A small text file read whole; nothing when it is not there, an error
// (with the system's reason) when it is there and cannot be read. Only a
// regular file is read, and never more than a key file can hold: a link to
// a device that never ends, or a pipe nobody writes, is refused.
std::optional<std::string> ReadSmallFile(const std::string& path, std::string& reason) {
  reason.clear();
  switch (FilePresence(path, reason)) {
    case fpAbsent: return std::nullopt;
    case fpUnreadable: return std::nullopt;  // with its reason: there, but of no use
    case fpPresent: break;
  }
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) return std::string();
  std::string text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    text.append(chunk, got);
    if (text.size() > LargestKeyFile) {
      reason = "it is larger than a key or signature file";
      return std::string();
    }
  }
  if (std::ferror(file.get())) {
    reason = ErrnoText(errno);
    return std::string();
  }
  reason.clear();
  return text;
}

// Whether a file holds nothing but blank lines.
bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::string SignatureFileOf(const std::string& path) { return path + ".minisig"; }

std::string SystemTrustFile() { return SystemSettingsFile("trusted-keys"); }

void TTrustPolicy::AddKeyFile(const std::string& path) {
  std::string reason;
  const std::optional<std::string> text = ReadSmallFile(path, reason);
  TPublicKey key;
  if (!text && reason.empty() && ParsePublicKey(path, key).empty()) {
    // No such file, but the key's own base64 line, as minisign -P takes it.
    FKeys.push_back(key);
    FExists = true;
    return;
  }
  if (!text) throw EKelvoError("Cannot read the key " + path, reason.empty() ? "No such file or directory" : reason);
  if (!reason.empty()) throw EKelvoError("Cannot read the key " + path, reason);
  if (Blank(*text)) throw EKelvoError("Cannot read the key " + path, "the file is empty");
  const std::string why = ParsePublicKey(*text, key);
  if (!why.empty()) throw EKelvoError("Cannot read the key " + path, why);
  FKeys.push_back(key);
  FExists = true;
}

void TTrustPolicy::AddTrustFile(const std::string& path) {
  std::string reason;
  const std::optional<std::string> text = ReadSmallFile(path, reason);
  if (!text && reason.empty()) return;  // no trust file: no policy from it
  FExists = true;
  std::vector<TPublicKey> keys;
  if (text && reason.empty()) reason = Blank(*text) ? "it is empty" : ParsePublicKeys(*text, keys);
  if (reason.empty() && keys.empty()) reason = "it holds no key";
  if (!reason.empty()) {
    FProblem = path + ": " + reason;
    return;
  }
  FKeys.insert(FKeys.end(), keys.begin(), keys.end());
}

TSignatureCheck TTrustPolicy::Check(const std::string& path, const uint8_t* data, size_t size) const {
  if (!FProblem.empty()) {
    TSignatureCheck refused;
    refused.Verdict = svNoPolicy;
    return refused;
  }
  std::string reason;
  std::optional<std::string> signature = ReadSmallFile(SignatureFileOf(path), reason);
  if (!reason.empty()) signature = std::string();  // there but unreadable: damaged as far as anyone can tell
  return CheckSignature(data, size, signature, FKeys);
}

std::string SignatureFault(const TSignatureCheck& check, const std::string& name, const std::string& problem) {
  const std::string signature = SignatureFileOf(name);
  switch (check.Verdict) {
    case svTrusted: return std::string();
    case svMissing: return "the file has no signature (" + signature + " not found)";
    case svDamaged: return "the signature " + signature + " is damaged";
    case svUntrustedKey: return "the file is signed by key " + check.KeyId + ", which is not trusted";
    case svMismatch: return "the signature does not match the file (altered, or signed for another file)";
    case svComment: return "the signature's trusted comment was altered";
    case svNoPolicy: return "the trust file cannot be used (" + problem + "), so no key is trusted";
  }
  return std::string();
}

}  // namespace kelvo
