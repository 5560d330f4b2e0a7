#pragma once
// The program's one exit (ExitSequence) as main() wires it: the window's close requests (until the
// main screen takes them over), SIGTERM, SIGINT and the end of the user's session all request it.
#include "shell/exit_sequence.h"

#include <chrono>

namespace tarnix {

class MainWindow;
class TerminationSignals;

class ExitCleanup : public ExitSequence {
    Q_OBJECT
public:
    explicit ExitCleanup(std::chrono::milliseconds limit = kDefaultLimit, QObject* parent = nullptr);

    void endOn(MainWindow& window, TerminationSignals& signals);
};

} // namespace tarnix
