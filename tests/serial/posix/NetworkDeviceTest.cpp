// The network port against a scripted RFC 2217 server on loopback: the line
// settings through the server, bytes both ways, and every way a server can
// fail the client ending in a clear failure, never a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli/Cli.h"
#include "firmware/FirmwareWriter.h"
#include "serial/COMSocket.h"
#include "serial/NetworkSerialDevice.h"
#include "sim/BootLoaderDevice.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"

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
           TCase{"no Com Port Control", refusing, pfNotSerial, " is not a serial port"},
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
    EXPECT_FALSE(socket.Connect(server.Name(), 9600));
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
  EXPECT_FALSE(socket.Connect(server.Name(), 9600));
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
  EXPECT_EQ(cli::RunKelvo({"upgrade", "-p", server.Name(), dir.File("fw.fw")}, context), cli::esPort);
  EXPECT_NE(out.str().find("Protokol version: 3.\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("   The port went away at flash page 1 of 3.\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kelvo
