// Network port names, and the Telnet reader that splits what a server sends
// into the line's bytes and the protocol's own.
#include <gtest/gtest.h>

#include "serial/COMSocket.h"
#include "serial/PortName.h"
#include "serial/Telnet.h"
#include "support/VirtualRig.h"

namespace kelvo {
namespace {

using namespace telnet;
using TBytes = std::vector<uint8_t>;

TEST(NetworkPortName, NamesWithSchemeHostAndPort) {
  struct TCase {
    const char* Text;
    TNetworkScheme Scheme;
    const char* Host;
    uint16_t Port;
  };
  for (const TCase& c : {TCase{"rfc2217://127.0.0.1:7400", nsRfc2217, "127.0.0.1", 7400},
                         TCase{"tcp://bench-3.lab:1", nsTcp, "bench-3.lab", 1},
                         TCase{"rfc2217://[::1]:65535", nsRfc2217, "::1", 65535},
                         TCase{"tcp://[fe80::1%eth0]:4001", nsTcp, "fe80::1%eth0", 4001}}) {
    std::string problem;
    const std::optional<TNetworkPort> port = ParseNetworkPort(c.Text, problem);
    ASSERT_TRUE(port) << c.Text << ": " << problem;
    EXPECT_EQ(port->Scheme, c.Scheme) << c.Text;
    EXPECT_EQ(port->Host, c.Host) << c.Text;
    EXPECT_EQ(port->Port, c.Port) << c.Text;
    EXPECT_EQ(SpeedSetByServer(c.Text), c.Scheme == nsTcp) << c.Text;
  }
}

TEST(NetworkPortName, BadNamesSayWhatIsWrong) {
  struct TCase {
    const char* Text;
    const char* Problem;  // the start of what is said
  };
  for (const TCase& c : {TCase{"rfc2217://host", "no port number"}, TCase{"rfc2217://host:", "no port number"},
                         TCase{"rfc2217://host:0", "the port number '0'"},
                         TCase{"tcp://host:65536", "the port number '65536'"},
                         TCase{"tcp://host:12a", "the port number '12a'"},
                         TCase{"tcp://host:123456789012", "the port number"},
                         // Past 64 bits: never wrapped round to a port that is one.
                         TCase{"tcp://host:184467440737095516167400", "the port number"},
                         TCase{"socket://host:7000", "unknown scheme 'socket'"}, TCase{"://host:1", "unknown scheme ''"},
                         TCase{"rfc2217://:7400", "no host"}, TCase{"rfc2217://[::1:7400", "an IPv6 address without"},
                         TCase{"rfc2217://[::1]7400", "text after"}, TCase{"rfc2217://::1:7400", "'::1' is no host"},
                         TCase{"tcp://user@host:1", "'user@host' is no host"}}) {
    std::string problem;
    EXPECT_FALSE(ParseNetworkPort(c.Text, problem)) << c.Text;
    EXPECT_EQ(problem.rfind(c.Problem, 0), 0u) << c.Text << ": " << problem;
    EXPECT_FALSE(SpeedSetByServer(c.Text)) << c.Text;
  }
}

// A network name is taken on every platform, beside COM numbers and device
// paths; a bad one is refused before anything is opened, and says why.
TEST(NetworkPortName, TheSocketTakesThemWhateverItsNaming) {
  test::TVirtualLine line;
  ASSERT_EQ(line.Socket.Naming(), pnComNumber);
  EXPECT_TRUE(line.Socket.SetPort("rfc2217://10.0.0.7:7400"));
  EXPECT_EQ(line.Socket.DevicePath(), "rfc2217://10.0.0.7:7400");
  EXPECT_FALSE(line.Socket.Connect("tcp://10.0.0.7:0", 9600));
  EXPECT_EQ(line.Serial->Opens, 0u);
  EXPECT_EQ(PortDiagnostic("tcp://10.0.0.7:0", line.Socket.LastError(), line.Socket.Naming()),
            "tcp://10.0.0.7:0 is no network port: the port number '0' is not one from 1 to 65535");
}

TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const TBytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct TRead {
  TBytes Data, Replies;
  TTelnetReader Reader;
};

// The same bytes give the same result whether they come whole or one at a time.
void ReadBoth(const TBytes& in, TRead& whole, TRead& single) {
  whole.Reader.Receive(in.data(), in.size(), whole.Data, whole.Replies);
  for (const uint8_t b : in) single.Reader.Receive(&b, 1, single.Data, single.Replies);
}

TEST(TelnetReader, SplitsTheLinesBytesFromTheProtocolsInAnyPieces) {
  const TBytes in = Join({
      {Iac, Do, ComPortOption, Iac, Will, Binary, Iac, Do, Binary},  // the server's answers to the opening
      {0x45, Iac, Iac, 0x41},                                 // the line's 0x45 0xFF 0x41
      {Iac, Will, 1},                                                // echo: refused
      {Iac, Do, 34},                                                 // linemode: refused
      {Iac, Sb, ComPortOption, 101, 0x00, 0x01, 0xC2, 0x00, Iac, Se},  // speed 115200
      {Iac, Sb, ComPortOption, 106, 0x60, Iac, Se},                  // a line state notice
      {Iac, Sb, ComPortOption, 107, 0xFF, 0xFF, Iac, Se},            // a modem state notice with IAC doubled
      {Iac, 241},                                                    // NOP
      {0x07, Iac, Iac},
      {Iac, Sb, ComPortOption, 102, 8, Iac, Se},
      {Iac, Sb, ComPortOption, 101, 0x00, 0x00, 0x25, 0x80, Iac, Se},  // 9600
  });
  TRead whole, single;
  ReadBoth(in, whole, single);
  for (const TRead* r : {&whole, &single}) {
    EXPECT_EQ(r->Data, (TBytes{0x45, 0xFF, 0x41, 0x07, 0xFF}));
    EXPECT_EQ(r->Replies, (TBytes{Iac, Dont, 1, Iac, Wont, 34}));
    EXPECT_EQ(r->Reader.ComPort(), csAgreed);
    EXPECT_EQ(r->Reader.Answers(SetBaudRate), 2u);
    EXPECT_EQ(r->Reader.AnswerValue(SetBaudRate), 9600u);
    EXPECT_EQ(r->Reader.Answers(SetDataSize), 1u);
    EXPECT_EQ(r->Reader.AnswerValue(SetDataSize), 8u);
    EXPECT_EQ(r->Reader.Answers(SetParity), 0u);
  }
}

// A server's mistakes cost neither the line's bytes nor memory, and no
// answer of the client's starts a loop of answers.
TEST(TelnetReader, ServerMistakesAreBounded) {
  TRead r;
  TBytes flood{Iac, Sb, ComPortOption, 106};
  flood.resize(flood.size() + 100000, 0x55);
  const TBytes in = Join({
      flood,
      {Iac, Se, 0x01},
      {Iac, Sb, ComPortOption, 101, 0x00, Iac, Se},  // a speed too short: no answer
      {Iac, Sb, ComPortOption, 150, Iac, Se},        // an unknown answer
      {Iac, Sb, Iac, 241, 0x02},                     // a subnegotiation cut by another command
      {Iac, Se, Iac, 0x03},                          // a stray SE and an unknown command
      {Iac, Do, Binary, Iac, Do, Binary, Iac, Will, SuppressGoAhead, Iac, Will, SuppressGoAhead},
      {Iac, Wont, 1, Iac, Wont, SuppressGoAhead, Iac, Wont, SuppressGoAhead},  // never on; then off twice
      {Iac, Do, ComPortOption, Iac, Dont, ComPortOption, Iac, Dont, ComPortOption},
  });
  r.Reader.Receive(in.data(), in.size(), r.Data, r.Replies);
  EXPECT_EQ(r.Data, (TBytes{0x01, 0x02}));
  EXPECT_EQ(r.Reader.Overlong(), 1u);
  EXPECT_EQ(r.Reader.Answers(SetBaudRate), 0u);
  EXPECT_EQ(r.Reader.ComPort(), csRefused);
  // Only a change of what was agreed is answered, once.
  EXPECT_EQ(r.Replies, (TBytes{Iac, Dont, SuppressGoAhead, Iac, Wont, ComPortOption}));
}

// Each option's state at each end kept as RFC 1143 keeps it: a request that
// changes nothing is not answered, one that turns an option on again after
// it was turned off is answered, and an option is agreed only when it is.
TEST(TelnetReader, OptionsKeepTheirStateAtEachEnd) {
  struct TCase {
    const char* What;
    TBytes In, Replies;
    TComPortStance ComPort;
  };
  for (const TCase& c : {
           TCase{"DO, DONT, DO: turned on again, and said so", {Iac, Do, ComPortOption, Iac, Dont, ComPortOption, Iac, Do, ComPortOption},
                 {Iac, Wont, ComPortOption, Iac, Will, ComPortOption}, csAgreed},
           TCase{"DONT before any DO: refused, nothing to answer", {Iac, Dont, ComPortOption}, {}, csRefused},
           TCase{"DONT, then DO: turned on", {Iac, Dont, ComPortOption, Iac, Do, ComPortOption},
                 {Iac, Will, ComPortOption}, csAgreed},
           TCase{"nothing said yet", {}, {}, csUnknown},
           TCase{"WILL, WONT, WILL of binary: asked for again", {Iac, Will, Binary, Iac, Wont, Binary, Iac, Will, Binary},
                 {Iac, Dont, Binary, Iac, Do, Binary}, csUnknown},
           TCase{"DO of an option not wanted, twice: refused each time", {Iac, Do, 34, Iac, Do, 34},
                 {Iac, Wont, 34, Iac, Wont, 34}, csUnknown},
       }) {
    TRead whole, single;
    ReadBoth(c.In, whole, single);
    for (const TRead* r : {&whole, &single}) {
      EXPECT_EQ(r->Replies, c.Replies) << c.What;
      EXPECT_EQ(r->Reader.ComPort(), c.ComPort) << c.What;
    }
  }
}

// The server's answers: 0xFF doubled inside them is one byte of the value,
// and an answer of the wrong length is no answer.
TEST(TelnetReader, AnswersAreReadWhole) {
  struct TCase {
    const char* What;
    TBytes In;
    uint32_t Answers, Speed;
  };
  for (const TCase& c : {
           TCase{"65535, its 0xFF doubled", {Iac, Sb, ComPortOption, 101, 0x00, 0x00, Iac, Iac, Iac, Iac, Iac, Se}, 1, 65535},
           TCase{"0xFFFFFFFF", {Iac, Sb, ComPortOption, 101, Iac, Iac, Iac, Iac, Iac, Iac, Iac, Iac, Iac, Se}, 1, 0xFFFFFFFF},
           TCase{"a byte too many", {Iac, Sb, ComPortOption, 101, 0x00, 0x00, 0x25, 0x80, 0x00, Iac, Se}, 0, 0},
           TCase{"a byte too few", {Iac, Sb, ComPortOption, 101, 0x00, 0x25, 0x80, Iac, Se}, 0, 0},
       }) {
    TRead whole, single;
    ReadBoth(c.In, whole, single);
    for (const TRead* r : {&whole, &single}) {
      EXPECT_EQ(r->Reader.Answers(SetBaudRate), c.Answers) << c.What;
      EXPECT_EQ(r->Reader.AnswerValue(SetBaudRate), c.Speed) << c.What;
      EXPECT_TRUE(r->Data.empty()) << c.What;
    }
  }
}

TEST(TelnetReader, WhatTheClientSendsIsEscaped) {
  TBytes out;
  TTelnetReader::Escape(TBytes{0xFF, 0x45, 0xFF, 0xFF}.data(), 4, out);
  EXPECT_EQ(out, (TBytes{0xFF, 0xFF, 0x45, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(TTelnetReader::SetBaudRateRequest(0x0001C2FF),
            (TBytes{Iac, Sb, ComPortOption, SetBaudRate, 0x00, 0x01, 0xC2, 0xFF, 0xFF, Iac, Se}));
  EXPECT_EQ(TTelnetReader::Opening(), (TBytes{Iac, Will, Binary, Iac, Do, Binary, Iac, Will, SuppressGoAhead, Iac, Do,
                                              SuppressGoAhead, Iac, Will, ComPortOption}));
}

}  // namespace
}  // namespace kelvo
