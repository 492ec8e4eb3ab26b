#include "serial/Telnet.h"

namespace kelvo {

using namespace telnet;

namespace {

// The options the client takes on at its end, and asks the server to take on at its own.
bool WantedHere(uint8_t option) { return option == Binary || option == SuppressGoAhead || option == ComPortOption; }
bool WantedThere(uint8_t option) { return option == Binary || option == SuppressGoAhead; }

void Send(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
  out.push_back(Iac);
  out.push_back(verb);
  out.push_back(option);
}

}  // namespace

TTelnetReader::TTelnetReader() {
  FLocal.fill(osNo);
  FRemote.fill(osNo);
  // What Opening() offers (WILL) and asks for (DO).
  for (const uint8_t option : {Binary, SuppressGoAhead, ComPortOption}) FLocal[option] = osWantYes;
  for (const uint8_t option : {Binary, SuppressGoAhead}) FRemote[option] = osWantYes;
}

std::vector<uint8_t> TTelnetReader::Opening() {
  std::vector<uint8_t> out;
  Send(out, Will, Binary);
  Send(out, Do, Binary);
  Send(out, Will, SuppressGoAhead);
  Send(out, Do, SuppressGoAhead);
  Send(out, Will, ComPortOption);
  return out;
}

void TTelnetReader::Escape(const uint8_t* bytes, size_t count, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(bytes[i]);
    if (bytes[i] == Iac) out.push_back(Iac);
  }
}

std::vector<uint8_t> TTelnetReader::ComPortRequest(uint8_t command, const uint8_t* value, size_t size) {
  std::vector<uint8_t> out{Iac, Sb, ComPortOption, command};
  Escape(value, size, out);
  out.push_back(Iac);
  out.push_back(Se);
  return out;
}

std::vector<uint8_t> TTelnetReader::SetBaudRateRequest(uint32_t baud) {
  const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                            static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  return ComPortRequest(SetBaudRate, value, sizeof value);
}

void TTelnetReader::Receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>& data,
                            std::vector<uint8_t>& replies) {
  for (size_t i = 0; i < count; ++i) Take(bytes[i], data, replies);
}

void TTelnetReader::Take(uint8_t b, std::vector<uint8_t>& data, std::vector<uint8_t>& replies) {
  switch (FState) {
    case tsData:
      if (b == Iac) FState = tsCommand;
      else data.push_back(b);
      return;
    case tsCommand: Command(b, data); return;
    case tsOption:
      Negotiate(FVerb, b, replies);
      FState = tsData;
      return;
    case tsSub:
      if (b == Iac) FState = tsSubCommand;
      else KeepSub(b);
      return;
    case tsSubCommand:
      if (b == Iac) {
        KeepSub(Iac);
        FState = tsSub;
        return;
      }
      SubnegotiationEnded();
      FState = tsData;
      // SE ends it; any other command ends it too, a server's mistake that
      // must not swallow the line's bytes after it.
      if (b != Se) Command(b, data);
      return;
  }
}

void TTelnetReader::Command(uint8_t b, std::vector<uint8_t>& data) {
  FState = tsData;
  if (b == Iac) {
    data.push_back(Iac);
  } else if (b >= Will && b <= Dont) {
    FVerb = b;
    FState = tsOption;
  } else if (b == Sb) {
    FSub.clear();
    FSubOverlong = false;
    FState = tsSub;
  }
  // Anything else (NOP, go-ahead, a stray SE) carries nothing for the line.
}

void TTelnetReader::KeepSub(uint8_t b) {
  if (FSub.size() < MaxSubnegotiation) FSub.push_back(b);
  else FSubOverlong = true;
}

namespace {

// What a request does to an option's state that it asks to change (RFC
// 1143): the new state, and whether the client answers (with yes or no).
struct TAnswer {
  uint8_t State;
  int Reply;  // 1 yes, -1 no, 0 none
};

TAnswer Answer(uint8_t state, bool on, bool wanted) {
  enum : uint8_t { No, Yes, WantNo, WantYes };
  switch (state) {
    case No:
      if (!on) return {No, 0};
      return wanted ? TAnswer{Yes, 1} : TAnswer{No, -1};
    case Yes: return on ? TAnswer{Yes, 0} : TAnswer{No, -1};
    // An answer to the client's own request; a DO where a DONT was asked
    // is the server's mistake, and the option stays off.
    case WantNo: return {No, 0};
    default: return {static_cast<uint8_t>(on ? Yes : No), 0};  // WantYes
  }
}

}  // namespace

void TTelnetReader::Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies) {
  // DO and DONT speak of this end's side of the option, WILL and WONT of the
  // server's. A request is answered only when it changes the option's state,
  // and an answer to the client's own request is not answered again, so two
  // ends cannot keep answering each other.
  const bool here = verb == Do || verb == Dont;
  TOptionState& state = (here ? FLocal : FRemote)[option];
  const TAnswer answer =
      Answer(state, verb == Do || verb == Will, here ? WantedHere(option) : WantedThere(option));
  state = static_cast<TOptionState>(answer.State);
  if (answer.Reply != 0) Send(replies, answer.Reply > 0 ? (here ? Will : Do) : (here ? Wont : Dont), option);
}

TComPortStance TTelnetReader::ComPort() const {
  switch (FLocal[ComPortOption]) {
    case osYes: return csAgreed;
    case osWantYes: return csUnknown;
    default: return csRefused;
  }
}

void TTelnetReader::SubnegotiationEnded() {
  if (FSubOverlong) {
    ++FOverlong;
    return;
  }
  // Only the server's answers to Com Port Control requests are kept; its
  // line and modem state notices, and anything else, carry nothing the
  // transfer uses.
  if (FSub.size() < 2 || FSub[0] != ComPortOption || FSub[1] < ServerAnswer) return;
  const uint8_t command = FSub[1] - ServerAnswer;
  if (command >= FAnswers.size()) return;
  uint32_t value = 0;
  if (command == SetBaudRate) {
    if (FSub.size() != 6) return;
    value = static_cast<uint32_t>(FSub[2]) << 24 | static_cast<uint32_t>(FSub[3]) << 16 |
            static_cast<uint32_t>(FSub[4]) << 8 | FSub[5];
  } else if (FSub.size() >= 3) {
    value = FSub[2];
  }
  ++FAnswers[command];
  FValues[command] = value;
}

}  // namespace kelvo
