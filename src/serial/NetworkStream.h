#pragma once
// A TCP connection to a serial server, as the network port device uses it:
// a bounded connect, reads of what has arrived, a wait that the arrival of
// bytes ends, and bounded sends. The platform's sockets are behind it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/SerialDevice.h"

namespace kelvo {

// How long a connection may take to be made, and how often a stop request
// is looked at meanwhile.
constexpr uint32_t ConnectTimeoutMs = 5000;
constexpr uint32_t ConnectSliceMs = 50;
// Why an opening ended at a stop request.
constexpr const char* StoppedText = "stopped while connecting";

// One address a name stands for, as the system's resolver gave it.
struct TSocketAddress {
  std::vector<uint8_t> Bytes;  // the system's socket address
  int Family = 0, Type = 0, Protocol = 0;
};

// The addresses of host at port: with numericOnly, only when host is written
// as an address (no resolver asked). False, with the system's words in reason,
// when there are none. May block as long as the system's resolver does.
using TLookup = std::function<bool(const std::string& host, uint16_t port, bool numericOnly,
                                   std::vector<TSocketAddress>& found, std::string& reason)>;

class TNetworkStream {
 public:
  virtual ~TNetworkStream() = default;
  // Connected to host (a name or an address) at port within timeoutMs, the
  // name's lookup included, or given up within ConnectSliceMs of a stop
  // request; on failure error holds the system's reason, with pfMissing
  // where nobody took the connection (refused, unreachable, no answer in time).
  // eachSlice, when given, runs in every slice of the waits.
  bool Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, const TStopRequest* stop,
               TPortError& error, const std::function<void()>& eachSlice = {});
  // The resolver a name is looked up with (the system's by default).
  void SetLookup(TLookup lookup) { FLookup = std::move(lookup); }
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

 protected:
  explicit TNetworkStream(TLookup lookup) : FLookup(std::move(lookup)) {}
  // The platform's steps of one connect, on a non-blocking socket: begun, then
  // waited for in slices. A connect that ends kept as the connection; one
  // given up (a stop, the time) abandoned. error: the system's code.
  enum TConnectStep : uint8_t { ctConnected, ctPending, ctFailed };
  virtual TConnectStep BeginConnect(const TSocketAddress& address, int& error) = 0;
  // Up to ms; ctPending when it is still under way (or the wait was interrupted).
  virtual TConnectStep AwaitConnect(uint32_t ms, int& error) = 0;
  virtual void AbandonConnect() = 0;
  // Whether error says nobody took the connection, and its words.
  virtual bool NobodyThere(int error) const = 0;
  virtual std::string ErrorText(int error) const = 0;

 private:
  enum TConnectEnd : uint8_t { ceConnected, ceTimedOut, ceStopped, ceFailed };
  TConnectEnd ConnectTo(const TSocketAddress& address, uint32_t timeoutMs, const TStopRequest* stop,
                        const std::function<void()>& eachSlice, int& error);
  TLookup FLookup;
};

std::unique_ptr<TNetworkStream> CreateSystemNetworkStream();
// The system's resolver.
TLookup SystemLookup();

}  // namespace kelvo
