#pragma once
// The two exchanges of an upgrade besides the pages: the version handshake
// and the restart command.
#include <cstdint>

#include "protocol/PageTransfer.h"
#include "serial/COMSocket.h"

namespace kelvo {

constexpr uint32_t BlcHandshakeBaudRate = 9600;
constexpr uint32_t BlcTransferBaudRate = 115200;
constexpr uint32_t BlcRestartPauseMs = 500;
// Asked once, a device that a cut-off run left waiting for the rest of a
// page takes the request as page bytes. Many devices drop a partial frame
// after a few hundred milliseconds of silence: the request goes again after
// this long with nothing on the line, within the version wait (three times
// in 3 s).
constexpr uint32_t BlcAskAgainMs = 1000;

// Listens first, until the line has been quiet for 100 ms (a device still
// answering an earlier run has its say; a line that never goes quiet ends
// it, rnNoisy, with its line in the log), then sends the request
// FF 45 00 00 00 00 45 and takes a reply with the code 0x45 within 3000 ms;
// version is its byte 2. While nothing at all arrives the request goes again
// every second; once one did, a second answer is let come before the reply
// is taken. trFailed when no such reply came. A station looking for boards
// asks with a shorter time-out.
TTransferOutcome ReadProtocolVersion(TCOMSocket& port, TTransferObserver& observer, uint8_t& version,
                                     uint32_t timeoutMs = BlcReplyTimeoutMs);

// The restart command FF 44 00 00 00 00 44, unanswered, then a pause that
// lets it leave the line before the port is closed. A stop request made
// before the command is written keeps it from going (trStopped); once it is
// written the pause runs out, since the device restarts all the same. A port
// that went away before the command was out is trFailed.
TTransferResult SendRestart(TCOMSocket& port, TTransferObserver& observer);

}  // namespace kelvo
