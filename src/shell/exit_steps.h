#pragma once
// The steps of an exit clean-up, run together and waited for together under one bound. A step that
// fails logs its own line and holds up no other; a step still running when the bound passes is left
// to finish (or not) by itself. Closing steps run after the others, under the same bound: the wait
// for the preferences' last write is one.
#include <QString>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

struct ExitStep {
    QString failureText; // logged as an error, with the cause, when the step throws
    std::function<QCoro::Task<void>()> run;
};

// Starts every step before the first is awaited; once all have ended, runs the closing steps the
// same way, all within the one bound. Answers true when the bound passed first.
QCoro::Task<bool> runExitSteps(std::vector<ExitStep> steps, std::chrono::milliseconds limit, QString tag,
                               std::vector<ExitStep> closing = {});

// The last step of every exit: waits until what the steps before it (and anything before the exit)
// changed in the preferences is on disk.
ExitStep storeWritesStep();

} // namespace tarnix
