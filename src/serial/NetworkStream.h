#pragma once
// A TCP connection to a serial server, as the network port device uses it:
// a bounded connect, reads of what has arrived, a wait that the arrival of
// bytes ends, and bounded sends. The platform's sockets are behind it.
#include <cstdint>
#include <memory>
#include <string>

#include "serial/SerialDevice.h"

namespace kelvo {

// How long a connection may take to be made, and how often a stop request
// is looked at meanwhile.
constexpr uint32_t ConnectTimeoutMs = 5000;
constexpr uint32_t ConnectSliceMs = 50;
// Why an opening ended at a stop request.
constexpr const char* StoppedText = "stopped while connecting";

class TNetworkStream {
 public:
  virtual ~TNetworkStream() = default;
  // Connected to host (a name or an address) at port within timeoutMs, or
  // given up within ConnectSliceMs of a stop request; on failure error holds
  // the system's reason, with pfMissing where nobody took the connection
  // (refused, unreachable, no answer in time).
  virtual bool Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, const TStopRequest* stop,
                       TPortError& error) = 0;
  virtual void Close() = 0;
  // Says that nothing more will be sent; what the server sends still comes.
  virtual void ShutdownSend() = 0;
  virtual bool IsOpen() const = 0;
  // What has arrived, at most capacity bytes, without waiting; -1 once the
  // server has closed the connection or it failed.
  virtual int32_t Receive(uint8_t* buffer, uint32_t capacity) = 0;
  // Returns as soon as bytes arrive (or the connection ends), or after ms.
  virtual void WaitReadable(uint32_t ms) = 0;
  // Sends what the connection takes within ms; the count sent, -1 when the
  // connection failed.
  virtual int32_t Send(const uint8_t* bytes, uint32_t count, uint32_t ms) = 0;
};

std::unique_ptr<TNetworkStream> CreateSystemNetworkStream();

}  // namespace kelvo
