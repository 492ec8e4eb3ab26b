// The network port against a scripted RFC 2217 server on loopback: the line
// settings through the server, bytes both ways, and every way a server can
// fail the client ending in a clear failure, never a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/Form.h"
#include "cli/Cli.h"
#include "firmware/FirmwareWriter.h"
#include "serial/COMSocket.h"
#include "serial/NetworkSerialDevice.h"
#include "serial/NetworkStream.h"
#include "sim/BootLoaderDevice.h"
#include "support/FormRig.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace kelvo {
namespace {

using namespace telnet;
using test::TScriptedServer;
using test::TServerScript;
using TBytes = std::vector<uint8_t>;

// The system's serial device, which opens network names with the network device.
struct TClient {
  TCOMSocket Socket{CreateSystemSerialDevice(), SystemClock()};
  std::string Diagnostic(const std::string& port) { return PortDiagnostic(port, Socket.LastError(), Socket.Naming()); }
};

TEST(NetworkPort, LineSettingsGoThroughTheServerAndTheSpeedSwitchesOnTheOpenConnection) {
  TServerScript script;
  script.Notify = true;  // notices between the answers are no data
  TScriptedServer server(script);
  TClient client;
  ASSERT_TRUE(client.Socket.Connect(server.Name(), 9600)) << client.Diagnostic(server.Name());
  EXPECT_EQ(client.Socket.CurrentBaudRate(), 9600u);
  ASSERT_TRUE(client.Socket.ChangeBaudRate(115200));
  EXPECT_EQ(client.Socket.CurrentBaudRate(), 115200u);
  EXPECT_EQ(client.Socket.BytesInQueue(), 0u);
  client.Socket.Close();
  const std::vector<std::pair<uint8_t, uint32_t>> expected{
      {SetBaudRate, 9600}, {SetDataSize, 8}, {SetParity, 1}, {SetStopSize, 1}, {SetControl, NoFlowControl},
      {SetControl, DtrOff}, {SetControl, RtsOff},  // not answered by this server, and not waited for
      {SetBaudRate, 115200}, {SetDataSize, 8}, {SetParity, 1}, {SetStopSize, 1}};
  EXPECT_EQ(server.Requests(), expected);
  EXPECT_EQ(server.Connections(), 1) << "one connection throughout";
}

TEST(NetworkPort, ServersThatFailTheSettingsOrTheNegotiationEndTheOpening) {
  struct TCase {
    const char* What;
    TServerScript Script;
    TPortFault Fault;
    const char* Diagnostic;  // after the port's name
  };
  TServerScript otherSpeed, silent, noSettings, refusing;
  otherSpeed.AnswerBaud = 57600;
  silent.Negotiate = false;
  noSettings.AnswerSettings = false;
  refusing.RefuseComPort = true;
  for (const TCase& c : {
           TCase{"another speed", otherSpeed, pfSettings,
                 " refused the line settings: the server set a speed of 57600 baud, not 9600"},
           TCase{"no negotiation", silent, pfOther,
                 ": the server did not answer the Telnet negotiation within 2 s"},
           TCase{"no answer to the settings", noSettings, pfSettings,
                 " refused the line settings: the server did not confirm the line settings within 2 s"},
           TCase{"no Com Port Control", refusing, pfNotSerial,
                 " is not a serial port: the server refused RFC 2217 (serve the port as telnet(rfc2217))"},
       }) {
    TScriptedServer server(c.Script);
    TClient client;
    EXPECT_FALSE(client.Socket.Connect(server.Name(), 9600)) << c.What;
    EXPECT_EQ(client.Socket.LastError().Fault, c.Fault) << c.What;
    const std::string said = client.Diagnostic(server.Name());
    EXPECT_NE(said.find(c.Diagnostic), std::string::npos) << c.What << ": " << said;
  }
}

// The waits of the opening end at a stop request: on a clock that never
// moves, nothing else can end them.
TEST(NetworkPort, AStopEndsTheNegotiationAndTheSettingsWaits) {
  TVirtualClock still;
  {
    TServerScript silent;
    silent.Negotiate = false;
    TScriptedServer server(silent);
    TCOMSocket socket(std::make_unique<TNetworkSerialDevice>(still), still);
    TStopRequest stop;
    stop.Request();
    socket.WatchStop(&stop);
    test::EndsWithin(std::chrono::seconds(10), "the negotiation wait",
                     [&] { EXPECT_FALSE(socket.Connect(server.Name(), 9600)); });
    EXPECT_EQ(socket.LastError().Text, StoppedText);
  }
  TServerScript noSettings;
  noSettings.AnswerSettings = false;
  TScriptedServer server(noSettings);
  TCOMSocket socket(std::make_unique<TNetworkSerialDevice>(still), still);
  TStopRequest stop;
  socket.WatchStop(&stop);
  std::thread later([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Request();
  });
  test::EndsWithin(std::chrono::seconds(10), "the settings wait",
                   [&] { EXPECT_FALSE(socket.Connect(server.Name(), 9600)); });
  later.join();
  EXPECT_EQ(socket.LastError().Text, StoppedText);
  EXPECT_EQ(server.Requests().front().first, SetBaudRate) << "the negotiation went, the settings were asked";
}

TEST(NetworkPort, EveryByteValuePassesBothWaysOnBothSchemes) {
  TBytes all(512);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (const char* scheme : {"rfc2217", "tcp"}) {
    TServerScript script;
    script.Raw = std::string(scheme) == "tcp";
    script.OnData = [](const TBytes& data) { return data; };  // an echo
    TScriptedServer server(script);
    TClient client;
    ASSERT_TRUE(client.Socket.Connect(server.Name(scheme), 115200)) << scheme;
    ASSERT_EQ(client.Socket.Write(all.data(), static_cast<uint32_t>(all.size())), all.size()) << scheme;
    ASSERT_TRUE(client.Socket.WaitForData(static_cast<uint32_t>(all.size()), 5000)) << scheme;
    TBytes back(all.size());
    EXPECT_EQ(client.Socket.Read(back.data(), static_cast<uint32_t>(back.size())), back.size()) << scheme;
    EXPECT_EQ(back, all) << scheme;
    EXPECT_EQ(server.Received(), all) << scheme;
    if (script.Raw) {
      EXPECT_TRUE(server.Requests().empty()) << "a raw port sets nothing";
    }
  }
}

// A subnegotiation that floods the connection is skipped without holding the
// client: what follows it is read, and a wait in between ends at its time-out.
TEST(NetworkPort, AFloodOfSubnegotiationIsSkipped) {
  TServerScript script;
  script.FloodBytes = 8 << 20;
  script.OnData = [](const TBytes&) { return TBytes{0x41, 0xFF}; };
  TScriptedServer server(script);
  TClient client;
  ASSERT_TRUE(client.Socket.Connect(server.Name(), 9600)) << client.Diagnostic(server.Name());
  EXPECT_EQ(client.Socket.Write("\x45", 1), 1u);
  ASSERT_TRUE(client.Socket.WaitForData(2, 10000));
  uint8_t back[2] = {};
  EXPECT_EQ(client.Socket.Read(back, 2), 2u);
  EXPECT_EQ(back[0], 0x41);
  EXPECT_EQ(back[1], 0xFF);
}

TEST(NetworkPort, AServerThatClosesOrIsNotThereIsAPortGoneOrMissing) {
  {
    TServerScript script;
    script.CloseAfterData = 100;
    TScriptedServer server(script);
    TClient client;
    ASSERT_TRUE(client.Socket.Connect(server.Name(), 115200));
    const TBytes page(271, 0x11);
    client.Socket.Write(page.data(), static_cast<uint32_t>(page.size()));
    EXPECT_FALSE(client.Socket.WaitForData(7, 5000));
    EXPECT_TRUE(client.Socket.Gone());
  }
  // Nobody listens on a port just given up.
  uint16_t closedPort = 0;
  {
    TScriptedServer gone(TServerScript{});
    closedPort = static_cast<uint16_t>(std::stoi(gone.Name().substr(gone.Name().rfind(':') + 1)));
  }
  TClient client;
  const std::string name = "rfc2217://127.0.0.1:" + std::to_string(closedPort);
  EXPECT_FALSE(client.Socket.Connect(name, 9600));
  EXPECT_EQ(client.Socket.LastError().Fault, pfMissing);
  EXPECT_EQ(client.Diagnostic(name), "cannot open " + name + ": Connection refused");
}

// The window while a network port opens: a server that accepts and never
// negotiates keeps the connect's waits busy, and in every slice of them the
// window's messages run; Esc there asks, and Yes ends the run with the
// stop's lines at once.
TEST(NetworkPort, TheWindowLivesWhileAPortOpens) {
  TServerScript silent;
  silent.Negotiate = false;
  TScriptedServer server(silent);
  test::TTempDir dir;
  const std::vector<uint8_t> fw = WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(264, 0x11), {}, {});
  test::WriteFileBytes(dir.File("fw.fw"), std::string(fw.begin(), fw.end()));
  test::TScriptedServices services;
  TRememberedFiles files;
  TForm1 form(services, files, CreateSystemSerialDevice(), SystemClock(), [](std::vector<std::string>& l) { l.clear(); });
  services.Form = &form;
  form.FormCreate();
  form.PortTextChanged(server.Name());
  services.Answers.push_back(dir.File("fw.fw"));
  services.ConfirmAnswer = true;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point asked;
  services.OnPump = [&] {
    if (asked == std::chrono::steady_clock::time_point() &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(400)) {
      asked = std::chrono::steady_clock::now();
      form.KeyEscape();
    }
  };
  test::EndsWithin(std::chrono::seconds(20), "the upgrade", [&] { form.ButtonFlashClick(); });
  ASSERT_NE(asked, std::chrono::steady_clock::time_point()) << "no message ran while the port opened";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(services.Questions, std::vector<std::string>{"Stop the transfer?"});
  EXPECT_EQ(form.LastResult(), orStopped);
  const std::vector<std::string>& log = form.Memo.Lines;
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"   Stopped before the first page; the device was not restarted.",
                                      "Stopped by the user.", "Port disconnected."}));
}

// A resolver that never answers holds neither the connect's time limit nor
// a stop: the lookup is left behind on a thread of its own. An address is
// never given to the resolver at all.
TEST(NetworkPort, ANameLookupThatNeverEndsIsBoundedAndStoppable) {
  struct TResolver {
    std::mutex Lock;
    std::condition_variable Released;
    bool Free = false;
    int Asked = 0;
  };
  const auto resolver = std::make_shared<TResolver>();
  auto hanging = [resolver](const std::string&, uint16_t, bool numericOnly, std::vector<TSocketAddress>&,
                            std::string& reason) {
    if (numericOnly) {
      reason = "not an address";
      return false;
    }
    std::unique_lock<std::mutex> hold(resolver->Lock);
    ++resolver->Asked;
    resolver->Released.wait(hold, [&] { return resolver->Free; });
    reason = "Temporary failure in name resolution";
    return false;
  };
  struct TCase {
    const char* What;
    uint32_t TimeoutMs;
    uint32_t StopAfterMs;  // 0: no stop
    std::string Text;
  };
  for (const TCase& c : {TCase{"the time", 300, 0, "the name line.example was not looked up within 0.3 s"},
                         TCase{"a stop", 60000, 200, StoppedText}}) {
    const std::unique_ptr<TNetworkStream> stream = CreateSystemNetworkStream();
    stream->SetLookup(hanging);
    TStopRequest stop;
    std::thread stopper([&] {
      if (c.StopAfterMs == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.StopAfterMs));
      stop.Request();
    });
    TPortError error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream->Connect("line.example", 7400, c.TimeoutMs, &stop, error)) << c.What;
    const auto spent = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(error.Text, c.Text) << c.What;
    // The millisecond tick rounds: a wait of 300 ms may measure a little less.
    EXPECT_GE(spent, std::chrono::milliseconds((c.StopAfterMs ? c.StopAfterMs : c.TimeoutMs) - 20)) << c.What;
    EXPECT_LT(spent, std::chrono::seconds(5)) << c.What << ": ended by its bound, not by the resolver";
  }
  {
    const std::lock_guard<std::mutex> hold(resolver->Lock);
    EXPECT_EQ(resolver->Asked, 2);
    resolver->Free = true;
  }
  resolver->Released.notify_all();
  // An address goes straight to the connect: refused at once, no resolver asked.
  const std::unique_ptr<TNetworkStream> stream = CreateSystemNetworkStream();
  int asked = 0;
  stream->SetLookup([&asked, system = SystemLookup()](const std::string& host, uint16_t port, bool numericOnly,
                                                      std::vector<TSocketAddress>& found, std::string& reason) {
    if (!numericOnly) ++asked;
    return system(host, port, numericOnly, found, reason);
  });
  TPortError error;
  EXPECT_FALSE(stream->Connect("127.0.0.1", 1, 5000, nullptr, error));
  EXPECT_EQ(error.Text, "Connection refused");
  EXPECT_EQ(error.Fault, pfMissing);
  EXPECT_EQ(asked, 0);
}

// The command against a boot loader behind the scripted server: a server
// that closes the connection in the middle of a page ends the upgrade as a
// port that went away, at that page.
TEST(NetworkPort, AnUpgradeWhoseServerClosesMidPageSaysWhereThePortWentAway) {
  sim::TBootLoaderDevice device;
  uint32_t baud = 9600;
  TServerScript script;
  script.CloseAfterData = 7 + 7 + 100;  // the version request, then into the first page
  script.OnData = [&](const TBytes& data) {
    device.Receive(data.data(), data.size(), 0, baud);
    return device.TakeDue(UINT64_MAX);
  };
  // The device hears the line at the speed the client asked the server for.
  TScriptedServer* serverAt = nullptr;
  script.OnData = [&, hear = script.OnData](const TBytes& data) {
    for (const auto& [command, value] : serverAt->Requests())
      if (command == SetBaudRate) baud = value;
    return hear(data);
  };
  TScriptedServer server(script);
  serverAt = &server;
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("fw.fw"), [] {
    const TBytes bytes = WriteFirmwareFile({3, 264, 32, 264}, TBytes(700, 0x11), {1, 2, 3}, {});
    return std::string(bytes.begin(), bytes.end());
  }());
  std::ostringstream out, err;
  cli::TCliContext context(out, err);
  EXPECT_EQ(cli::RunKelvo({"upgrade", "-p", server.Name(), dir.File("fw.fw")}, context), kelvo::esPort);
  EXPECT_NE(out.str().find("Protokol version: 3.\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("   The port went away at flash page 1 of 3.\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kelvo
