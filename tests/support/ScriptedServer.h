#pragma once
// A small RFC 2217 server on 127.0.0.1 for the edges a real server will not
// show: it takes one connection at a time on a thread of its own and answers
// (or not) as its script says, keeping the line's bytes it received and the
// Com Port Control requests it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "serial/Telnet.h"

namespace kelvo::test {

struct TServerScript {
  bool Negotiate = true;       // answers the opening with DO COM-PORT-OPTION
  bool RefuseComPort = false;  // answers it with DONT instead
  bool AnswerSettings = true;  // answers SET-BAUDRATE, -DATASIZE, -PARITY, -STOPSIZE
  uint32_t AnswerBaud = 0;     // the speed it says it set; 0: the one asked for
  bool AnswerControl = false;  // answers SET-CONTROL (ser2net does not always)
  bool Notify = false;         // sends line and modem state notices with every answer
  size_t FloodBytes = 0;       // after the opening, a subnegotiation of this many bytes before its end
  size_t CloseAfterData = 0;   // closes the connection once this many of the line's bytes came; 0 never
  bool Raw = false;            // no Telnet at all: the bytes as they are
  // Called with every piece of the line's bytes received; returns the line's
  // bytes to send back (escaped here).
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> OnData;
};

class TScriptedServer {
 public:
  explicit TScriptedServer(TServerScript script) : Script(std::move(script)) {
    Listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &size);
    PortNumber = ntohs(address.sin_port);
    listen(Listener, 4);
    Thread = std::thread([this] { Serve(); });
  }
  ~TScriptedServer() {
    Ending = true;
    Thread.join();
    close(Listener);
  }
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  std::string Name(const char* scheme = "rfc2217") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(PortNumber);
  }
  std::vector<uint8_t> Received() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Data;
  }
  // The Com Port Control requests seen: command and value (a speed in full).
  std::vector<std::pair<uint8_t, uint32_t>> Requests() {
    std::lock_guard<std::mutex> lock(Mutex);
    return ComPortRequests;
  }
  int Connections() const { return Accepted; }

 private:
  void Serve() {
    while (!Ending) {
      pollfd p{Listener, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int client = accept(Listener, nullptr, nullptr);
      if (client < 0) continue;
      ++Accepted;
      Talk(client);
      close(client);
    }
  }

  void Send(int client, const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void Answer(int client, uint8_t command, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> out{telnet::Iac, telnet::Sb, telnet::ComPortOption,
                             static_cast<uint8_t>(command + telnet::ServerAnswer)};
    TTelnetReader::Escape(value.data(), value.size(), out);
    out.insert(out.end(), {telnet::Iac, telnet::Se});
    if (Script.Notify) {
      constexpr uint8_t line = telnet::NotifyLineState + telnet::ServerAnswer;
      constexpr uint8_t modem = telnet::NotifyModemState + telnet::ServerAnswer;
      const std::vector<uint8_t> notices{telnet::Iac, telnet::Sb, telnet::ComPortOption, line, 0x60, telnet::Iac, telnet::Se,
                                         telnet::Iac, telnet::Sb, telnet::ComPortOption, modem, 0x30, telnet::Iac, telnet::Se};
      out.insert(out.end(), notices.begin(), notices.end());
    }
    Send(client, out);
  }

  void Request(int client, const std::vector<uint8_t>& sub) {
    if (sub.size() < 2 || sub[0] != telnet::ComPortOption) return;
    const uint8_t command = sub[1];
    std::vector<uint8_t> value(sub.begin() + 2, sub.end());
    uint32_t number = 0;
    for (const uint8_t b : value) number = number << 8 | b;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      ComPortRequests.emplace_back(command, number);
    }
    if (command == telnet::SetControl && !Script.AnswerControl) return;
    if (command >= telnet::SetBaudRate && command <= telnet::SetStopSize && !Script.AnswerSettings) return;
    if (command == telnet::SetBaudRate && Script.AnswerBaud)
      value = {static_cast<uint8_t>(Script.AnswerBaud >> 24), static_cast<uint8_t>(Script.AnswerBaud >> 16),
               static_cast<uint8_t>(Script.AnswerBaud >> 8), static_cast<uint8_t>(Script.AnswerBaud)};
    Answer(client, command, value);
  }

  void Opening(int client) {
    if (Script.Raw || !Script.Negotiate) return;
    const uint8_t verb = Script.RefuseComPort ? telnet::Dont : telnet::Do;
    Send(client, {telnet::Iac, verb, telnet::ComPortOption, telnet::Iac, telnet::Will, telnet::Binary, telnet::Iac,
                  telnet::Do, telnet::Binary, telnet::Iac, telnet::Will, 1 /* echo, to be refused */});
    if (Script.FloodBytes) {
      Send(client, {telnet::Iac, telnet::Sb, telnet::ComPortOption, telnet::NotifyLineState + telnet::ServerAnswer});
      const std::vector<uint8_t> chunk(4096, 0x55);
      for (size_t sent = 0; sent < Script.FloodBytes && !Ending; sent += chunk.size()) Send(client, chunk);
      Send(client, {telnet::Iac, telnet::Se});
    }
  }

  void Talk(int client) {
    Opening(client);
    enum { sData, sCommand, sOption, sSub, sSubCommand } state = sData;
    std::vector<uint8_t> sub;
    size_t lineBytes = 0;
    uint8_t buffer[4096];
    while (!Ending) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      std::vector<uint8_t> data;
      for (ssize_t i = 0; i < got; ++i) {
        const uint8_t b = buffer[i];
        if (Script.Raw) {
          data.push_back(b);
          continue;
        }
        switch (state) {
          case sData:
            if (b == telnet::Iac) state = sCommand;
            else data.push_back(b);
            break;
          case sCommand:
            state = b == telnet::Iac ? (data.push_back(b), sData) : b == telnet::Sb ? sSub : b >= telnet::Will ? sOption : sData;
            sub.clear();
            break;
          case sOption: state = sData; break;
          case sSub:
            if (b == telnet::Iac) state = sSubCommand;
            else sub.push_back(b);
            break;
          case sSubCommand:
            if (b == telnet::Iac) {
              sub.push_back(b);
              state = sSub;
            } else {
              Request(client, sub);
              state = sData;
            }
            break;
        }
      }
      if (data.empty()) continue;
      {
        std::lock_guard<std::mutex> lock(Mutex);
        Data.insert(Data.end(), data.begin(), data.end());
      }
      lineBytes += data.size();
      if (Script.CloseAfterData && lineBytes >= Script.CloseAfterData) return;
      if (Script.OnData) {
        const std::vector<uint8_t> reply = Script.OnData(data);
        std::vector<uint8_t> out;
        if (Script.Raw) out = reply;
        else TTelnetReader::Escape(reply.data(), reply.size(), out);
        Send(client, out);
      }
    }
  }

  TServerScript Script;
  int Listener = -1;
  uint16_t PortNumber = 0;
  std::thread Thread;
  std::atomic<bool> Ending{false};
  std::atomic<int> Accepted{0};
  std::mutex Mutex;
  std::vector<uint8_t> Data;
  std::vector<std::pair<uint8_t, uint32_t>> ComPortRequests;
};

}  // namespace kelvo::test
