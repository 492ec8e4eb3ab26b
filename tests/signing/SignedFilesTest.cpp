// Only what a trusted key signed reaches the device: keys and signatures made
// by minisign itself (the tool the release process signs with), files sent
// by the command and by the window model into the simulated device, and
// every way a signature can fail refused before any port is opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/Form.h"
#include "cli/Cli.h"
#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheetWriter.h"
#include "signing/Minisign.h"
#include "signing/TrustPolicy.h"
#include "support/FormRig.h"
#include "support/MinisignKeys.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

namespace kelvo {
namespace {

using test::Shell;
using test::TKeys;

using TLines = std::vector<std::string>;
using TBytes = std::vector<uint8_t>;

std::string Text(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TBytes Firmware() { return WriteFirmwareFile({3, 264, 32, 264}, TBytes(700, 0x21), {1, 2, 3}, {4, 5}); }

TBytes Sheet() {
  TFontSheet sheet;
  for (int32_t g = 0; g < 170; ++g) sheet.SetGlyphPixel(g, g % 16, g % 24, 0);
  return sheet.Bytes();
}

struct TRun {
  TRun() : Context(Out, Err) {
    Context.MakeSerial = [this] { return std::make_unique<sim::TVirtualSerialDevice>(Line.Device, Line.Clock); };
    Context.Clock = &Line.Clock;
    Context.TrustFile = "/nonexistent/kelvo/trusted-keys";
  }
  int operator()(std::vector<std::string> args) { return cli::RunKelvo(args, Context); }
  test::TVirtualLine Line;
  std::ostringstream Out, Err;
  cli::TCliContext Context;
};

void Replace(const std::string& path, size_t line, const std::string& text) {
  TLines lines = test::SplitLines(test::ReadFileBytes(path));
  lines.at(line) = text;
  std::string joined;
  for (const std::string& l : lines) joined += l + "\n";
  test::WriteFileBytes(path, joined);
}

struct TRow {
  const char* Name;
  std::function<std::string()> Make;  // the file to send, with or without its signature
  std::string Line;                   // the log's line after "The file size was read"
};

// Every way a signed file can fail, and the one that is trusted; the files
// are named with prefix, so that one key pair serves several tables.
std::vector<TRow> Rows(TKeys& keys, const std::string& prefix) {
  const std::string keyId = keys.KeyId(), otherId = keys.KeyId("other");
  const std::string refused = ", nothing was sent.";
  auto name = [prefix](const char* n) { return prefix + n; };
  return {
      {"signed", [&keys, name] { return keys.Signed(name("a.fw"), Firmware()); }, "Signed by key " + keyId + ": release 1.2 for line 4"},
      {"signed in the legacy form", [&keys, name] { return keys.Signed(name("b.fw"), Firmware(), "release", true); },
       "Signed by key " + keyId + ": release 1.2 for line 4"},
      {"one byte changed after signing",
       [&keys, name] {
         const std::string path = keys.Signed(name("c.fw"), Firmware());
         TBytes changed = Firmware();
         changed[40] ^= 1;
         test::WriteFileBytes(path, std::string(changed.begin(), changed.end()));
         return path;
       },
       "Signature error: the signature does not match the file (altered, or signed for another file)" + refused},
      {"signed by another key", [&keys, name] { return keys.Signed(name("d.fw"), Firmware(), "other"); },
       "Signature error: the file is signed by key " + otherId + ", which is not trusted" + refused},
      {"no signature",
       [&keys, name] {
         test::WriteFileBytes(keys.Dir.File(name("e.fw")), Text(Firmware()));
         return keys.Dir.File(name("e.fw"));
       },
       "Signature error: the file has no signature (" + name("e.fw") + ".minisig not found)" + refused},
      {"a damaged signature line",
       [&keys, name] {
         const std::string path = keys.Signed(name("f.fw"), Firmware());
         TLines lines = test::SplitLines(test::ReadFileBytes(path + ".minisig"));
         Replace(path + ".minisig", 1, lines[1].substr(0, lines[1].size() - 5));
         return path;
       },
       "Signature error: the signature " + name("f.fw") + ".minisig is damaged" + refused},
      {"a damaged trusted comment",
       [&keys, name] {
         const std::string path = keys.Signed(name("g.fw"), Firmware());
         Replace(path + ".minisig", 2, "trusted comment: release 1.3 for line 4");
         return path;
       },
       "Signature error: the signature's trusted comment was altered" + refused},
      {"the signature of another file",
       [&keys, name] {
         const std::string other = keys.Signed(name("h-other.fw"), WriteFirmwareFile({3, 264, 32, 264}, TBytes(9, 1), {}, {}));
         const std::string path = keys.Dir.File(name("h.fw"));
         test::WriteFileBytes(path, Text(Firmware()));
         std::filesystem::copy_file(other + ".minisig", path + ".minisig");
         return path;
       },
       "Signature error: the signature does not match the file (altered, or signed for another file)" + refused},
  };
}

// Each way a file is refused: its own line after the reading lines, exit 11,
// nothing at the device; the one that is trusted goes, its signer logged.
TEST(SignedFiles, OnlyWhatATrustedKeySignedIsSent) {
  TKeys keys;
  const std::string keyId = keys.KeyId();
  const std::vector<TRow> rows = Rows(keys, "");
  for (const TRow& row : rows) {
    const std::string file = row.Make();
    TRun run;
    const int status = run({"upgrade", "-p", "COM3", "--trust", keys.Pub(), "--results", keys.Dir.File("r.csv"), file});
    const TLines log = test::SplitLines(run.Out.str());
    ASSERT_GE(log.size(), 3u) << row.Name;
    EXPECT_EQ(log[0], "Reading file...") << row.Name;
    EXPECT_EQ(log[2], row.Line) << row.Name;
    if (row.Line.rfind("Signed by", 0) == 0) {
      EXPECT_EQ(status, kelvo::esOk) << row.Name << run.Err.str();
      EXPECT_EQ(log.back(), "Port disconnected.") << row.Name;
    } else {
      EXPECT_EQ(status, kelvo::esUntrusted) << row.Name;
      EXPECT_EQ(log.size(), 3u) << row.Name << ": nothing after the refusal";
      EXPECT_TRUE(run.Line.Device.Records().empty()) << row.Name << ": no byte at the device";
      EXPECT_EQ(run.Err.str(), "kelvo: " + file + ": " + row.Line.substr(std::string("Signature error: ").size()) + "\n")
          << row.Name;
    }
  }
  // The records: the file's SHA-256 as sha256sum has it, and who signed it.
  const TLines records = test::SplitLines(test::ReadFileBytes(keys.Dir.File("r.csv")));
  ASSERT_EQ(records.size(), 1 + rows.size());
  EXPECT_NE(records[0].find(",file_sha256,signed_by"), std::string::npos);
  const std::string sum = Shell("sha256sum '" + keys.Dir.File("a.fw") + "'").substr(0, 64);
  EXPECT_NE(records[1].find(",completed,0,"), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("," + sum + "," + keyId + ","), std::string::npos) << records[1];
  // A refused file has no signer (no field here is quoted).
  const auto field = [&records](size_t row, const std::string& name) {
    std::vector<std::string> header(1), fields(1);
    for (const char c : records[0]) {
      if (c == ',') header.emplace_back();
      else header.back().push_back(c);
    }
    for (const char c : records[row]) {
      if (c == ',') fields.emplace_back();
      else fields.back().push_back(c);
    }
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return fields.at(i);
    return std::string("(no column)");
  };
  EXPECT_EQ(field(4, "result"), "untrusted file");
  EXPECT_EQ(field(4, "signed_by"), "") << "refused: no signer " << records[4];
  EXPECT_EQ(field(1, "signed_by"), keyId);
}

// The font upload, the system-wide trust file, and no policy at all.
TEST(SignedFiles, TheSystemTrustFileAndTheFontUpload) {
  TKeys keys;
  // The font upload writes fonts.hex in the current folder: the test's own.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(keys.Dir.Path());
  const std::string sheet = keys.Signed("font.bmp", Sheet());
  const std::string trustFile = keys.Dir.File("trusted-keys");
  // Both the .pub form and the lone base64 line, and a comment.
  test::WriteFileBytes(trustFile, "# the line's keys\n" + test::ReadFileBytes(keys.Pub("other")) +
                                      test::SplitLines(test::ReadFileBytes(keys.Pub()))[1] + "\n");
  {
    TRun run;
    run.Context.TrustFile = trustFile;
    EXPECT_EQ(run({"fonts", "-p", "COM3", sheet}), kelvo::esOk) << run.Err.str();
    EXPECT_EQ(test::SplitLines(run.Out.str())[2], "Signed by key " + keys.KeyId() + ": release 1.2 for line 4");
  }
  {
    // The trust file lists only the other key: refused, and no fonts.hex made.
    test::WriteFileBytes(trustFile, test::ReadFileBytes(keys.Pub("other")));
    std::filesystem::remove(keys.Dir.File("fonts.hex"));
    TRun run;
    run.Context.TrustFile = trustFile;
    EXPECT_EQ(run({"fonts", "-p", "COM3", sheet}), kelvo::esUntrusted);
    EXPECT_FALSE(std::filesystem::exists(keys.Dir.File("fonts.hex")));
    EXPECT_TRUE(run.Line.Device.Records().empty());
  }
  {
    // A trust file that is there but cannot be read as keys trusts nothing.
    test::WriteFileBytes(trustFile, "not a key\n");
    TRun run;
    run.Context.TrustFile = trustFile;
    EXPECT_EQ(run({"upgrade", "-p", "COM3", keys.Signed("x.fw", Firmware())}), kelvo::esUntrusted);
    EXPECT_NE(run.Out.str().find("Signature error: the trust file cannot be used (" + trustFile +
                                 ": line 1: the key is not 42 bytes of base64), so no key is trusted"),
              std::string::npos)
        << run.Out.str();
  }
  {
    // No policy: no line, no check, a file without a signature goes.
    TRun run;
    test::WriteFileBytes(keys.Dir.File("plain.fw"), Text(Firmware()));
    EXPECT_EQ(run({"upgrade", "-p", "COM3", keys.Dir.File("plain.fw")}), kelvo::esOk);
    EXPECT_EQ(run.Out.str().find("Sign"), std::string::npos) << run.Out.str();
  }
  {
    // A key file that cannot be read is the user's mistake, said before anything is read.
    TRun run;
    EXPECT_EQ(run({"upgrade", "-p", "COM3", "--trust", keys.Dir.File("none.pub"), sheet}), kelvo::esFile);
    EXPECT_EQ(run.Err.str(), "kelvo: Cannot read the key " + keys.Dir.File("none.pub") + ": No such file or directory\n");
  }
  std::filesystem::current_path(here);
}

// Key, trust and signature files are read only when they are regular files
// and never past a key file's size; every one that cannot be used trusts
// nothing (a trust file that cannot be looked at, or one garbled beside
// --trust keys), and says why in its own words.
TEST(SignedFiles, KeyTrustAndSignatureFilesFailClosedAndBounded) {
  TKeys keys;
  const std::string fw = keys.Signed("s.fw", Firmware());
  const std::string pubLine = test::SplitLines(test::ReadFileBytes(keys.Pub()))[1];
  const std::string zero = keys.Dir.File("zero"), loop = keys.Dir.File("loop"), big = keys.Dir.File("big.pub"),
                    empty = keys.Dir.File("empty"), garbled = keys.Dir.File("garbled");
  std::filesystem::create_symlink("/dev/zero", zero);
  std::filesystem::create_symlink(loop, loop);  // a link to itself: there, but it cannot be looked at
  const std::string dangling = keys.Dir.File("dangling");
  std::filesystem::create_symlink(keys.Dir.File("moved-away"), dangling);  // a name whose file went
  test::WriteFileBytes(big, std::string((1 << 20) + 1, 'R'));
  test::WriteFileBytes(empty, "");
  test::WriteFileBytes(garbled, "RWQ not a key\n");
  // The signature of a file beside it as a named pipe nobody writes.
  const std::string piped = keys.Dir.File("p.fw");
  test::WriteFileBytes(piped, Text(Firmware()));
  ASSERT_EQ(mkfifo((piped + ".minisig").c_str(), 0600), 0);
  struct TCase {
    const char* Name;
    std::vector<std::string> Trust;  // --trust values
    std::string TrustFile;           // the system's
    std::string File;
    int Status;
    std::string Said;  // in the log or on standard error
  };
  const std::string noKey = "/nonexistent/kelvo/trusted-keys";
  const std::string cannot = "Signature error: the trust file cannot be used (";
  for (const TCase& c : {
           TCase{"a key that is a link to /dev/zero", {zero}, noKey, fw, kelvo::esFile,
                 "kelvo: Cannot read the key " + zero + ": it is not a regular file"},
           TCase{"a key of 1 MiB and a byte", {big}, noKey, fw, kelvo::esFile,
                 "kelvo: Cannot read the key " + big + ": it is larger than a key or signature file"},
           TCase{"an empty key file", {empty}, noKey, fw, kelvo::esFile,
                 "kelvo: Cannot read the key " + empty + ": the file is empty"},
           TCase{"the key's base64 line", {pubLine}, noKey, fw, kelvo::esOk, "Signed by key " + keys.KeyId()},
           TCase{"a trust file that is a link to /dev/zero", {}, zero, fw, kelvo::esUntrusted,
                 cannot + zero + ": it is not a regular file), so no key is trusted"},
           TCase{"an empty trust file", {}, empty, fw, kelvo::esUntrusted,
                 cannot + empty + ": it is empty), so no key is trusted"},
           TCase{"a trust file that cannot be looked at", {keys.Pub()}, loop, fw, kelvo::esUntrusted, cannot + loop},
           TCase{"a trust file that is a link to nothing", {}, dangling, fw, kelvo::esUntrusted, cannot + dangling},
           TCase{"a garbled trust file beside --trust", {keys.Pub()}, garbled, fw, kelvo::esUntrusted, cannot + garbled},
           TCase{"a signature that is a named pipe", {keys.Pub()}, noKey, piped, kelvo::esUntrusted,
                 "Signature error: the signature p.fw.minisig is damaged, nothing was sent."},
       }) {
    TRun run;
    run.Context.TrustFile = c.TrustFile;
    std::vector<std::string> args{"upgrade", "-p", "COM3"};
    for (const std::string& key : c.Trust) args.insert(args.end(), {"--trust", key});
    args.push_back(c.File);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(args), c.Status) << c.Name << "\n" << run.Out.str() << run.Err.str();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.Name;
    EXPECT_NE((run.Out.str() + run.Err.str()).find(c.Said), std::string::npos)
        << c.Name << "\n" << run.Out.str() << run.Err.str();
    EXPECT_EQ(run.Line.Device.Restarted(), c.Status == kelvo::esOk) << c.Name;
  }
  // inspect's verdict follows the signature's.
  TRun run;
  EXPECT_EQ(run({"inspect", "--trust", keys.Pub("other"), fw}), kelvo::esUntrusted);
  const TLines lines = test::SplitLines(run.Out.str());
  EXPECT_EQ(lines.back(), "Verdict: the signature is refused, an upgrade would send nothing") << run.Out.str();
}

// The window: the same table through the system's trust file, each verdict
// one line of its own after the reading lines, nothing at the device when
// refused, and the buttons free again.
TEST(SignedFiles, TheWindowRefusesWhatIsNotTrusted) {
  TKeys keys;
  const std::string trustFile = keys.Dir.File("trusted-keys");
  test::WriteFileBytes(trustFile, test::ReadFileBytes(keys.Pub()));
  for (const TRow& row : Rows(keys, "window-")) {
    test::TFormRig rig;
    rig.Form->SetTrustFile(trustFile);
    rig.Services.Answers.push_back(row.Make());
    rig.Form->ButtonFlashClick();
    const bool trusted = row.Line.rfind("Signed by", 0) == 0;
    EXPECT_EQ(rig.Form->LastResult(), trusted ? orCompleted : orUntrusted) << row.Name;
    ASSERT_GE(rig.Log().size(), 3u) << row.Name;
    EXPECT_EQ(rig.Log()[2], row.Line) << row.Name;
    EXPECT_EQ(rig.Log().size() == 3, !trusted) << row.Name << ": nothing after a refusal";
    EXPECT_EQ(rig.Line.Device.Restarted(), trusted) << row.Name;
    EXPECT_EQ(rig.Line.Device.Records().empty(), !trusted) << row.Name;
    EXPECT_FALSE(rig.Form->Busy());
    EXPECT_TRUE(rig.Form->ButtonFlash.Enabled) << row.Name;
  }
}

}  // namespace
}  // namespace kelvo
