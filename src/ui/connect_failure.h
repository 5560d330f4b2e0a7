#pragma once
// What the user is told of a connect that failed, and what follows from it: the one place every
// page and flow asks, so that each cause of a failure is one entry of one table.
#include "core/app_localizations.h"

#include <QColor>
#include <QString>
#include <exception>
#include <optional>

namespace tarnix {

struct ConnectFailureView {
    enum class Cause {
        node,              // the node did not work (or no cause is known): the caller's own words
        portsBusy,         // another program holds a local port of the core
        coreUnavailable,   // the core's file is missing, not executable or would not start
        permissionPending, // a system permission is being asked for; the system tells the user
        permissionNoContext,
    };
    Cause cause = Cause::node;
    std::optional<QString> text; // the toast; none: nothing to show
    QColor color;
    bool chargesNode = false; // counted against the node that was tried
    bool stopsLoop = false;   // no other node would fare better: the automatic loop ends
};

// e: what the connect threw. nodeText: the caller's words for a failure of the node
// ("errorUnknown", "switchFailed" ...).
ConnectFailureView describeConnectFailure(const std::exception& e, const AppLocalizations& texts,
                                          const QString& nodeText);
ConnectFailureView describeConnectFailure(const std::exception_ptr& e, const AppLocalizations& texts,
                                          const QString& nodeText);

// The words for a failure whose cause lies on this machine (busy local ports, a core that cannot
// run), also when it is the reason inside another error (a test that could not be carried out);
// none for every other failure.
std::optional<QString> localCauseText(const std::exception& e, const AppLocalizations& texts);
std::optional<QString> localCauseText(const std::exception_ptr& e, const AppLocalizations& texts);

} // namespace tarnix
