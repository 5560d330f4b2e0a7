#pragma once
// The home page's test kit: a connection whose outcomes a test scripts (a node that fails, a connect
// the provider refuses, a disconnect that throws), a dialog service that records toasts and confirm
// requests while showing everything in the real overlay, and the clicks on the overlay's buttons.
#include "engine/connection_error.h"
#include "platform/clock.h"
#include "shell/home_connection.h"
#include "support/connection_fixture.h"
#include "ui/confirm_dialog.h"
#include "ui/dialog_service.h"
#include "ui/overlay_host.h"

#include <QAbstractButton>
#include <QLabel>
#include <QQueue>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

namespace tarnix::testkit {

inline const QString kMissingCorePath = QStringLiteral("/opt/tarnix/xray/xray");

struct ConnectOutcome {
    // portBusy: another program holds the core's HTTP port 7899. coreMissing: no core at
    // kMissingCorePath.
    enum Kind { ok, refused, fails, portBusy, coreMissing };
    Kind kind = ok;
    QString error{}; // the connection error code of a failing connect
};

class ScriptedConnection : public HomeConnection {
public:
    explicit ScriptedConnection(platform::Clock& clock)
        : m_clock(clock) {}

    // Consumed one per connect; an empty script connects.
    QQueue<ConnectOutcome> script;
    std::chrono::milliseconds connectTakes{0};
    std::chrono::milliseconds disconnectTakes{0};
    std::optional<QString> disconnectError;
    // "connect <id>", "disconnect", "refused <id|disconnect>", "select <id|none>", "failure <id> <reason>"
    QStringList calls;
    QList<std::pair<QString, QString>> failures;
    int statusClears = 0;
    int refreshes = 0;

    bool connected = false;
    std::optional<ServerNode> selected;
    std::optional<ServerNode> connectedNode;
    std::optional<QDateTime> since;
    std::optional<QString> statusCode;
    bool autoConnectOn = false;
    bool busy = false; // a connect or disconnect runs
    V2RayStatus status;

    bool isConnected() const override { return connected; }
    std::optional<ServerNode> selectedServer() const override { return selected; }
    std::optional<ServerNode> connectedServer() const override { return connectedNode; }
    std::optional<QDateTime> connectedSince() const override { return since; }
    std::optional<QString> lastStatusCode() const override { return statusCode; }
    void clearLastStatusCode() override {
        ++statusClears;
        statusCode.reset();
        notifySoon();
    }
    bool autoConnect() const override { return autoConnectOn; }
    bool isSwitching() const override { return false; }
    bool isBusy() const override { return busy; }

    // As the provider does: one operation at a time, a second call is refused without an error.
    QCoro::Task<bool> connect() override {
        const QString id = selected ? selected->id : QStringLiteral("none");
        if (busy) {
            calls << QStringLiteral("refused ") + id;
            co_return false;
        }
        calls << QStringLiteral("connect ") + id;
        busy = true;
        const ConnectOutcome outcome = script.isEmpty() ? ConnectOutcome{} : script.dequeue();
        if (connectTakes.count() > 0)
            co_await QCoro::sleepFor(connectTakes);
        busy = false;
        if (outcome.kind == ConnectOutcome::fails)
            throw ConnectionError(outcome.error.toStdString());
        if (outcome.kind == ConnectOutcome::portBusy)
            throw PortOccupiedError({7899});
        if (outcome.kind == ConnectOutcome::coreMissing)
            throw CoreUnavailableError(CoreUnavailableError::Reason::missing, kMissingCorePath);
        if (outcome.kind == ConnectOutcome::refused)
            co_return false;
        setConnected(selected);
        co_return true;
    }
    QCoro::Task<void> disconnect() override {
        if (busy) {
            calls << QStringLiteral("refused disconnect");
            co_return;
        }
        calls << QStringLiteral("disconnect");
        busy = true;
        if (disconnectTakes.count() > 0)
            co_await QCoro::sleepFor(disconnectTakes);
        busy = false;
        if (disconnectError) {
            setConnected(std::nullopt);
            throw std::runtime_error(disconnectError->toStdString());
        }
        setConnected(std::nullopt);
    }
    void setCurrentServer(const std::optional<ServerNode>& node) override {
        calls << QStringLiteral("select ") + (node ? node->id : QStringLiteral("none"));
        selected = node;
        notifySoon();
    }
    void recordNodeFailure(const ServerNode& node, const QString& reason) override {
        calls << QStringLiteral("failure ") + node.id + QLatin1Char(' ') + reason;
        failures << std::pair{node.id, reason};
    }
    void attachPage(ConnectionContext*) override {}
    V2RayStatus lastStatus() const override { return status; }
    void refreshTrafficStats() override { ++refreshes; }

    // A connection as the tray or a test makes it, announced like the provider does.
    void setConnected(const std::optional<ServerNode>& node) {
        connected = node.has_value();
        connectedNode = node;
        since = node ? std::optional(m_clock.now()) : std::nullopt;
        notifySoon();
    }
    // The provider notifies after a debounce, never inside the call.
    void notifySoon() {
        QTimer::singleShot(0, this, [this] { Q_EMIT changed(); });
    }
    QStringList connectCalls() const { return calls.filter(QStringLiteral("connect ")); }

private:
    platform::Clock& m_clock;
};

struct ShownToast {
    QString text;
    QColor color;
    std::chrono::milliseconds duration;
};

// Everything goes to the real overlay; toasts and confirm dialogs are written down on the way.
class RecordingOverlay : public OverlayDialogService {
public:
    RecordingOverlay()
        : m_scope(this) {}
    QList<ShownToast> toasts;
    QList<ConfirmDialogArgs> confirms;

    void showToast(QWidget* context, ToastArgs args) override {
        toasts << ShownToast{args.message, args.background.value_or(QColor()),
                             args.duration.value_or(std::chrono::milliseconds(4000))};
        OverlayDialogService::showToast(context, std::move(args));
    }
    QCoro::Task<bool> showConfirmDialog(QWidget* context, ConfirmDialogArgs args) override {
        confirms << args;
        return OverlayDialogService::showConfirmDialog(context, std::move(args));
    }
    QStringList toastTexts() const {
        QStringList out;
        for (const auto& t : toasts)
            out << t.text;
        return out;
    }

private:
    ScopedDialogService m_scope;
};

// Waits for the confirm dialog over the window and presses one of its buttons as the user would.
inline bool pressConfirmButton(OverlayHost* host, const char* buttonName) {
    if (!QTest::qWaitFor([&] { return host->topLayer().isOpen() && host->topLayer().content(); }, 5000))
        return false;
    QWidget* content = host->topLayer().content();
    auto* button = content->findChild<QAbstractButton*>(QString::fromLatin1(buttonName));
    if (!button || !QTest::qWaitFor([&] { return button->isVisible(); }, 5000))
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return QTest::qWaitFor([&] { return !host->topLayer().isOpen(); }, 5000);
}

// All label texts of the open top dialog, joined by newlines.
inline QString openDialogText(OverlayHost* host) {
    if (!host->topLayer().isOpen() || !host->topLayer().content())
        return {};
    QStringList parts;
    for (QLabel* l : host->topLayer().content()->findChildren<QLabel*>())
        parts << l->text();
    return parts.join(QLatin1Char('\n'));
}

inline ServerNode customNode(const QString& id, int ping) {
    ServerNode n = node(id, ping);
    n.isCustom = true;
    n.protocol = QStringLiteral("vmess");
    return n;
}

inline ServerNode builtInNode(const QString& id, int ping) {
    ServerNode n = node(id, ping, QStringLiteral("built_in_subscription"));
    n.isCustom = true;
    n.location = QStringLiteral("US");
    return n;
}

inline ServerNode cloudflareNode(const QString& id, int ping) {
    ServerNode n = node(id, ping);
    n.isCustom = false;
    n.location = QStringLiteral("US");
    return n;
}

} // namespace tarnix::testkit
