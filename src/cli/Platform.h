#pragma once
// What the command does differently on each platform (posix/ and win32/).
#include <ctime>
#include <string>

namespace kelvo::cli {

// Standard input, output and error that were closed when the process started
// are opened on the null device, before anything else is opened: otherwise
// the first file opened (a results file, a trace) would take their place
// and receive the log. On Windows a missing standard handle is no error, and
// nothing is done.
void KeepStandardStreamsOpen();

// Whether two port names name one device (a /dev/serial/by-id link and its
// target); a COM number has one name only.
bool SameDevice(const std::string& a, const std::string& b);

// A database server's password written in the arguments (odbc:...;PWD=...)
// taken out of what other users see of this process (ps): the arguments'
// own memory rewritten once they have been read. Windows keeps the command
// line where this cannot reach: there the password file or the environment
// variable is the way.
void HideArgumentPasswords(int argc, char** argv);

}  // namespace kelvo::cli
