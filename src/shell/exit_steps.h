#pragma once
// The steps of an exit clean-up, run together and waited for together under one bound. A step that
// fails logs its own line and holds up no other; a step still running when the bound passes is left
// to finish (or not) by itself.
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

// Starts every step before the first is awaited. Answers true when the bound passed first.
QCoro::Task<bool> runExitSteps(std::vector<ExitStep> steps, std::chrono::milliseconds limit, QString tag);

} // namespace tarnix
