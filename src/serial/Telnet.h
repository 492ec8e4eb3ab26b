#pragma once
// The client's side of a Telnet connection that carries a serial line with
// the Com Port Control option (RFC 854, RFC 2217): what the server sends is
// split into the line's bytes and the protocol's own (option negotiation,
// the answers to line settings, line and modem state notices); what the
// client sends is escaped and framed here. No socket is touched: the network
// device feeds this what it received and sends what this gives it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo {

namespace telnet {
constexpr uint8_t Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;
constexpr uint8_t Binary = 0, SuppressGoAhead = 3, ComPortOption = 44;
// The Com Port Control commands as the client sends them; the server
// answers each with its code plus 100.
constexpr uint8_t SetBaudRate = 1, SetDataSize = 2, SetParity = 3, SetStopSize = 4, SetControl = 5,
                  NotifyLineState = 6, NotifyModemState = 7, PurgeData = 12;
constexpr uint8_t ServerAnswer = 100;
// SET-CONTROL values.
constexpr uint8_t NoFlowControl = 1, DtrOn = 8, DtrOff = 9, RtsOn = 11, RtsOff = 12;
// PURGE-DATA: the server's buffer of what its line received.
constexpr uint8_t PurgeReceived = 1;
// The longest subnegotiation kept; the rest of a longer one is skipped up to
// its end, so that a server that never ends one costs no memory.
constexpr size_t MaxSubnegotiation = 64;
}  // namespace telnet

// What the server said of the Com Port Control option.
enum TComPortStance : uint8_t { csUnknown, csAgreed, csRefused };

class TTelnetReader {
 public:
  // The options the opening offers and asks for are under way from the start.
  TTelnetReader();
  // The client's opening: it will and asks the server to send binary and
  // without go-aheads, and offers Com Port Control.
  static std::vector<uint8_t> Opening();
  // The line's bytes as they go on the connection: 0xFF doubled.
  static void Escape(const uint8_t* bytes, size_t count, std::vector<uint8_t>& out);
  // A Com Port Control request with its value, escaped.
  static std::vector<uint8_t> ComPortRequest(uint8_t command, const uint8_t* value, size_t size);
  static std::vector<uint8_t> SetBaudRateRequest(uint32_t baud);

  // What arrived from the server, in any pieces: the line's bytes appended
  // to data, the answers the negotiation asks for appended to replies.
  void Receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>& data, std::vector<uint8_t>& replies);

  TComPortStance ComPort() const;
  // How many answers the server gave to a command (SetBaudRate ...
  // PurgeData), and the value of the last: a speed in full, the others'
  // one byte.
  uint32_t Answers(uint8_t command) const { return command < FAnswers.size() ? FAnswers[command] : 0; }
  uint32_t AnswerValue(uint8_t command) const { return command < FValues.size() ? FValues[command] : 0; }
  // Subnegotiations longer than MaxSubnegotiation, skipped.
  uint32_t Overlong() const { return FOverlong; }

 private:
  enum TState : uint8_t { tsData, tsCommand, tsOption, tsSub, tsSubCommand };
  void Take(uint8_t b, std::vector<uint8_t>& data, std::vector<uint8_t>& replies);
  // The byte after an IAC outside a subnegotiation.
  void Command(uint8_t b, std::vector<uint8_t>& data);
  void KeepSub(uint8_t b);
  void Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies);
  void SubnegotiationEnded();

  TState FState = tsData;
  uint8_t FVerb = 0;
  std::vector<uint8_t> FSub;
  bool FSubOverlong = false;
  // Each option's state at each end (RFC 1143's "Q method", without its
  // queue: the client never changes its mind while a request is under way).
  enum TOptionState : uint8_t { osNo, osYes, osWantNo, osWantYes };
  std::array<TOptionState, 256> FLocal, FRemote;
  std::array<uint32_t, 13> FAnswers{}, FValues{};
  uint32_t FOverlong = 0;
};

}  // namespace kelvo
