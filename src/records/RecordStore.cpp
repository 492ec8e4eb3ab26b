#include "records/RecordStore.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "records/Stores.h"

namespace kelvo {

namespace {

bool EndsWith(const std::string& text, const char* end) {
  const std::string tail(end);
  if (text.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), text.rbegin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

TStoreKind StoreKindOf(const std::string& target) {
  if (target.rfind("odbc:", 0) == 0) return skOdbc;
  if (EndsWith(target, ".db") || EndsWith(target, ".sqlite") || EndsWith(target, ".sqlite3")) return skSqlite;
  return skCsv;
}

namespace {

// An ODBC connection string's attributes: KEY=VALUE;... where a value in
// braces may hold ; and = (and }} for a brace).
struct TAttribute {
  std::string Key, Value;
  bool Braced = false;
};

// The value at text[i] (after KEY=), braced or not; i left past it and its ;.
void ReadValue(const std::string& text, size_t& i, TAttribute& attribute) {
  if (i < text.size() && text[i] == '{') {
    attribute.Braced = true;
    for (++i; i < text.size() && !(text[i] == '}' && text.compare(i, 2, "}}") != 0); ++i) {
      if (text.compare(i, 2, "}}") == 0) ++i;
      attribute.Value += text[i];
    }
    i = std::min(text.find(';', i), text.size()) + 1;
    return;
  }
  const size_t end = std::min(text.find(';', i), text.size());
  attribute.Value = text.substr(i, end - i);
  i = end + 1;
}

std::vector<TAttribute> Attributes(const std::string& text) {
  std::vector<TAttribute> attributes;
  for (size_t i = 0; i < text.size();) {
    TAttribute attribute;
    const size_t equals = text.find('=', i);
    const size_t end = std::min(text.find(';', i), text.size());
    if (equals == std::string::npos || equals > end) {
      // A word without a value.
      attribute.Key = text.substr(i, end - i);
      i = end + 1;
    } else {
      attribute.Key = text.substr(i, equals - i);
      i = equals + 1;
      ReadValue(text, i, attribute);
    }
    if (!attribute.Key.empty()) attributes.push_back(attribute);
  }
  return attributes;
}

// A key as ODBC compares them: without case or spaces.
std::string KeyOf(const std::string& key) {
  std::string lower;
  for (const char c : key)
    if (c != ' ') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool IsPassword(const std::string& key) {
  const std::string lower = KeyOf(key);
  return lower == "pwd" || lower == "password";
}

// PostgreSQL's driver is told to probe a quiet connection (TCP keep-alives,
// every few seconds), so that a server gone from the network is found by the
// driver too, not only by the caller's own deadline. A setting given wins.
void AddKeepalives(std::vector<TAttribute>& attributes) {
  bool postgres = false;
  for (const TAttribute& attribute : attributes) {
    const std::string key = KeyOf(attribute.Key), value = KeyOf(attribute.Value);
    if (key == "keepalivetime" || key == "keepaliveinterval") return;
    if (key == "driver" && value.find("postgresql") != std::string::npos) postgres = true;
  }
  if (!postgres) return;
  attributes.push_back({"KeepaliveTime", "10", false});
  attributes.push_back({"KeepaliveInterval", "5", false});
}

std::string Joined(const std::vector<TAttribute>& attributes) {
  std::string text;
  for (const TAttribute& attribute : attributes) {
    if (!text.empty()) text += ';';
    text += attribute.Key;
    if (attribute.Value.empty() && !attribute.Braced) continue;
    text += '=';
    if (!attribute.Braced) {
      text += attribute.Value;
      continue;
    }
    text += '{';
    for (const char c : attribute.Value) text += c == '}' ? std::string("}}") : std::string(1, c);
    text += '}';
  }
  return text;
}

}  // namespace

std::string ShownTarget(const std::string& target) {
  if (StoreKindOf(target) != skOdbc) return target;
  std::vector<TAttribute> attributes = Attributes(target.substr(5));
  for (TAttribute& attribute : attributes)
    if (IsPassword(attribute.Key)) {
      attribute.Value = "***";
      attribute.Braced = false;
    }
  return "odbc:" + Joined(attributes);
}

std::string MaskedText(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
    const size_t end = at + secret.size();
    // The secret as a value of its own, not letters of another word
    // ("x" in "expired").
    const bool alone = (at == 0 || !word(text[at - 1]) || !word(secret.front())) &&
                       (end == text.size() || !word(text[end]) || !word(secret.back()));
    if (!alone) {
      ++at;
      continue;
    }
    text.replace(at, secret.size(), "***");
    at += 3;
  }
  return text;
}

std::string StoreIdentity(const std::string& target) {
  if (StoreKindOf(target) == skOdbc) return ShownTarget(target);
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::weakly_canonical(std::filesystem::absolute(target, error), error);
  return error ? target : whole.string();
}

std::string ConnectionPassword(const std::string& connection) {
  for (const TAttribute& attribute : Attributes(connection))
    if (IsPassword(attribute.Key)) return attribute.Value;
  return std::string();
}

std::string ConnectionWithPassword(const std::string& connection, const std::string& password) {
  std::vector<TAttribute> attributes;
  for (TAttribute attribute : Attributes(connection)) {
    if (!password.empty() && IsPassword(attribute.Key)) continue;
    // Braces are ODBC's quotes: a value that needs none is given without
    // them, since not every driver takes them off every attribute
    // (PostgreSQL's keeps them on Server={127.0.0.1}).
    if (attribute.Braced && !IsPassword(attribute.Key) && !attribute.Value.empty() &&
        attribute.Value.find_first_of(";{}= ") == std::string::npos)
      attribute.Braced = false;
    attributes.push_back(attribute);
  }
  AddKeepalives(attributes);
  if (!password.empty()) attributes.push_back({"PWD", password, true});
  return Joined(attributes);
}

std::unique_ptr<TRecordStore> OpenDatabaseStore(const std::string& target, const TStoreOptions& options,
                                                std::string& reason, bool* unreachable) {
  if (unreachable) *unreachable = false;
  if (StoreKindOf(target) == skOdbc) return OpenOdbcStore(target.substr(5), options, reason, unreachable);
  return OpenSqliteStore(target, options, reason, unreachable);
}

std::unique_ptr<TRecordStore> OpenRecordStore(const std::string& target, const TStoreOptions& options,
                                              std::string& reason, TFileLock::TOutcome* lock) {
  if (lock) *lock = TFileLock::loHeld;
  if (StoreKindOf(target) == skCsv) return OpenCsvStore(target, options, reason, lock);
  // Read only: the database itself, with no spool to keep anything in.
  if (options.ReadOnly) return OpenDatabaseStore(target, options, reason, nullptr);
  return OpenSpoolingStore(target, options, reason);
}

}  // namespace kelvo
