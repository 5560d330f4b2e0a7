/*
 * Turns a caught exception into the words to show and the consequences for the node and the
 * connect loop. An ordered table pairs a test for each known cause with its text, and the first
 * match wins; whatever matches no row counts as the node's own failure. describeConnectFailure
 * walks the whole table, while localCauseText uses two of its rows and also looks inside a batch
 * test error. The exception_ptr overloads rethrow to reach the exception and hand it to the
 * reference overloads.
 */
#include "ui/connect_failure.h"

#include "core/error_text.h"
#include "engine/connection_error.h"
#include "latency/batch_node_tester.h"
#include "ui/ui_utils.h"

#include <QStringList>
#include <array>
#include <functional>

namespace tarnix {

namespace {

using Cause = ConnectFailureView::Cause;

// For example, 1080 and 1081 become "1080, 1081".
QString portList(const std::vector<int>& ports) {
    QStringList numbers;
    for (const int port : ports)
        numbers << QString::number(port);
    return numbers.join(QStringLiteral(", "));
}

// One cause: whether the failure is of it, and its words (none: nothing to show). Tried in order;
// the node's own failure is what remains.
struct Entry {
    Cause cause;
    std::function<bool(const std::exception&)> matches;
    std::function<std::optional<QString>(const std::exception&, const AppLocalizations&)> text;
    // Both flags are copied into the view unchanged. Every row of the table leaves the node
    // uncharged and ends the loop; the fallback result does the opposite.
    bool chargesNode;
    bool stopsLoop;
};

bool whatContains(const std::exception& e, const char* code) {
    return errorText(e).contains(QLatin1String(code));
}

// The order of rows matters: "PERMISSION_REQUIRED_NO_CONTEXT" also contains "PERMISSION", so the
// narrower row must stand first or it would never be reached. The table is built on the first call
// and shared from then on.
const std::array<Entry, 4>& entries() {
    static const std::array<Entry, 4> table{{
        {Cause::portsBusy, [](const std::exception& e) { return !busyPortsOf(e).empty(); },
         [](const std::exception& e, const AppLocalizations& t) -> std::optional<QString> {
             return t.errorPortsInUse(portList(busyPortsOf(e)));
         },
         false, true},
        {Cause::coreUnavailable,
         [](const std::exception& e) { return dynamic_cast<const CoreUnavailableError*>(&e) != nullptr; },
         [](const std::exception& e, const AppLocalizations& t) -> std::optional<QString> {
             // The cast to a reference would throw for another type, so text must be called only
             // after matches has accepted the same exception.
             const auto& core = dynamic_cast<const CoreUnavailableError&>(e);
             return core.reason() == CoreUnavailableError::Reason::missing
                        ? t.errorCoreMissing(core.path())
                        : t.errorCoreCannotStart(core.path());
         },
         false, true},
        // Asked of the system on platforms that grant a VPN by permission: it shows its own dialog.
        {Cause::permissionNoContext,
         [](const std::exception& e) { return whatContains(e, "PERMISSION_REQUIRED_NO_CONTEXT"); },
         [](const std::exception&, const AppLocalizations&) -> std::optional<QString> {
             return QStringLiteral("系统错误，请重试");
         },
         false, true},
        {Cause::permissionPending, [](const std::exception& e) { return whatContains(e, "PERMISSION"); },
         [](const std::exception&, const AppLocalizations&) -> std::optional<QString> {
             // No text means no toast, yet the loop still ends.
             return std::nullopt;
         },
         false, true},
    }};
    return table;
}

} // namespace

ConnectFailureView describeConnectFailure(const std::exception& e, const AppLocalizations& texts,
                                          const QString& nodeText) {
    // The words are fetched only for the row that matched.
    for (const Entry& entry : entries()) {
        if (entry.matches(e))
            return {entry.cause, entry.text(e, texts), kFailureRed, entry.chargesNode, entry.stopsLoop};
    }
    return {Cause::node, nodeText, kFailureRed, true, false};
}

ConnectFailureView describeConnectFailure(const std::exception_ptr& e, const AppLocalizations& texts,
                                          const QString& nodeText) {
    // A null pointer and an exception not derived from std::exception both end at the node result
    // below.
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& failure) {
        return describeConnectFailure(failure, texts, nodeText);
    } catch (...) {
    }
    return {Cause::node, nodeText, kFailureRed, true, false};
}

std::optional<QString> localCauseText(const std::exception& e, const AppLocalizations& texts) {
    // The inner cause decides alone: if it is not a local one the answer is none, and the outer
    // error is not tried against the table. Going through the pointer overload also unwraps a test
    // error nested in another.
    if (const auto* test = dynamic_cast<const BatchTestError*>(&e); test && test->cause())
        return localCauseText(test->cause(), texts);
    for (const Entry& entry : entries()) {
        // The permission rows are passed over, so such a failure gives none here.
        if ((entry.cause == Cause::portsBusy || entry.cause == Cause::coreUnavailable) && entry.matches(e))
            return entry.text(e, texts);
    }
    return std::nullopt;
}

std::optional<QString> localCauseText(const std::exception_ptr& e, const AppLocalizations& texts) {
    if (!e)
        return std::nullopt;
    try {
        // Rethrowing keeps the exception's real type, which the dynamic casts in the table depend
        // on.
        std::rethrow_exception(e);
    } catch (const std::exception& failure) {
        return localCauseText(failure, texts);
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace tarnix
