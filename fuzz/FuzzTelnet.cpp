// The Telnet reader fed any bytes from a server, in any pieces: no crash, the
// line's bytes and the answers bounded by what came, the same result whole
// or in pieces, and the line's bytes as the client would have escaped them
// read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serial/Telnet.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the rest comes in.
  const size_t piece = data[0] % 16 + 1;
  ++data;
  --size;
  TTelnetReader whole, pieces;
  std::vector<uint8_t> wholeData, wholeReplies, pieceData, pieceReplies;
  whole.Receive(data, size, wholeData, wholeReplies);
  for (size_t at = 0; at < size; at += piece)
    pieces.Receive(data + at, size - at < piece ? size - at : piece, pieceData, pieceReplies);
  if (wholeData != pieceData || wholeReplies != pieceReplies) std::abort();
  if (whole.ComPort() != pieces.ComPort() || whole.Overlong() != pieces.Overlong()) std::abort();
  for (uint8_t command = 0; command < 16; ++command)
    if (whole.Answers(command) != pieces.Answers(command) || whole.AnswerValue(command) != pieces.AnswerValue(command))
      std::abort();
  // Every byte of the line came in, and every answer (three bytes) answered a request of three.
  if (wholeData.size() > size || wholeReplies.size() > size || wholeReplies.size() % 3 != 0) std::abort();
  // The input as the line's own bytes, escaped: read back as it was, with nothing to answer.
  std::vector<uint8_t> escaped, back, replies;
  TTelnetReader::Escape(data, size, escaped);
  TTelnetReader plain;
  plain.Receive(escaped.data(), escaped.size(), back, replies);
  if (back != std::vector<uint8_t>(data, data + size) || !replies.empty()) std::abort();
  return 0;
}
