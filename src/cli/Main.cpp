/*
 * Sets up the console context for a kelvo command from the standard streams and the terminal. It
 * installs the stop signals only for commands whose table marks them as runs, then hands the
 * arguments to RunKelvo.
 */
#include <atomic>
#include <iostream>

#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Platform.h"
#include "cli/Signals.h"
#include "cli/Terminal.h"

int main(int argc, char** argv) {
  kelvo::cli::KeepStandardStreamsOpen();
  // The arguments are copied here, before HideArgumentPasswords is given argv.
  std::vector<std::string> args(argv + 1, argv + argc);
  kelvo::cli::HideArgumentPasswords(argc, argv);
  kelvo::cli::TCliContext context{std::cout, std::cerr, kelvo::cli::StandardErrorIsTerminal()};
  if (context.ErrIsTerminal) {
    context.TerminalWidth = kelvo::cli::StandardErrorColumns();
    context.TerminalSequences = kelvo::cli::EnableTerminalSequences();
  }
  context.OutIsTerminal = kelvo::cli::StandardOutputIsTerminal();
  context.In = &std::cin;
  // The two operations end through their closing steps when asked to stop;
  // the other commands are short and keep the shell's defaults.
  static kelvo::TStopRequest stop;
  // Static storage keeps the stop request and the signal number at one address for the handlers
  // from installation to the end of the program.
  static std::atomic<int> stopSignal{0};
  const kelvo::cli::TCommand* command = args.empty() ? nullptr : kelvo::cli::FindCommand(args[0]);
  if (command && command->Table.Runs) {
    kelvo::cli::InstallStopSignals(stop, stopSignal);
    context.Stop = &stop;
    context.StopSignal = &stopSignal;
  }
  const int status = kelvo::cli::RunKelvo(args, context);
  kelvo::cli::StopSignalsRunEnded();
  return status;
}
