#pragma once
// What a page action asks of its widget once it is done: a toast to show and whether to close with a
// result. The rules that decide it live in plain classes; the widgets only carry it out.
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tarnix {

// The colour tells the outcome: green success, red failure, orange refused input or nothing to do,
// blue information, and the toast's own colour where no outcome is meant.
enum class ToastKind { Success, Failure, Refused, Info, Plain };

struct ToastRequest {
    QString text;
    ToastKind kind = ToastKind::Plain;
    int durationMs = 4000;

    friend bool operator==(const ToastRequest&, const ToastRequest&) = default;
};

struct PageOutcome {
    std::optional<ToastRequest> toast;
    // Present: close with this result (an invalid QVariant closes without one).
    std::optional<QVariant> closeWith;

    bool closes() const { return closeWith.has_value(); }
};

// The custom-server records a new-mode add/edit page hands back (an empty list when nothing was added).
struct AddedServers {
    std::vector<nlohmann::ordered_json> records;
};

} // namespace tarnix

// Declared before any use below, so that every build sees the one registration.
Q_DECLARE_METATYPE(tarnix::AddedServers)

namespace tarnix {

// The records of a page result, or none when the result is no list (true, or nothing).
inline std::optional<AddedServers> addedServersOf(const QVariant& result) {
    if (!result.canConvert<AddedServers>() || result.typeId() != QMetaType::fromType<AddedServers>().id())
        return std::nullopt;
    return result.value<AddedServers>();
}

} // namespace tarnix
