#pragma once
// The exit statuses of a run, the command's and the library's alike.

namespace kelvo {

enum TExitStatus : int {
  esOk = 0,
  esInternal = 1,
  esUsage = 2,
  esFile = 3,
  esPort = 4,
  esNoAnswer = 5,
  esIncompatible = 6,
  esTransfer = 7,
  esDamagedFirmware = 8,
  esStopped = 9,
  esRecords = 10,    // a record, log or trace could not be written
  esUntrusted = 11,  // under a trust policy, the file's signature was missing or refused
  esNoValues = 12,   // a board's own values could not be had; it was not touched
};

}  // namespace kelvo
