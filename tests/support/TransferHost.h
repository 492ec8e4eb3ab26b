#pragma once
// The platform's serial port and a transfer observer that keeps the log
// lines and ignores progress and messages, for end-to-end transfers.
#include <string>
#include <vector>

#include "protocol/PageTransfer.h"
#include "serial/COMSocket.h"

namespace kelvo::test {

class TLineTransferHost : public TTransferObserver {
 public:
  TTransferResult Send(TTargetMemory target, uint32_t pageSize, int32_t firstPage, TByteBuffer& buffer) {
    return SendPages(Socket, *this, target, pageSize, firstPage, buffer).Result;
  }
  void Log(const std::string& line) override { Lines.push_back(line); }
  TCOMSocket Socket;
  std::vector<std::string> Lines;
};

}  // namespace kelvo::test
