#pragma once
// SIGTERM and SIGINT as a Qt signal on the event loop: the handler only writes the signal's number
// into a pipe (all it may safely do), and a socket notifier on the other end reports it. While an
// object of this class lives, the two signals no longer end the process by themselves. One at a
// time per process.
#include <QObject>
#include <memory>

class QSocketNotifier;

namespace tarnix {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    // False when the handlers could not be installed (then the signals keep their default).
    bool isInstalled() const { return m_installed; }

Q_SIGNALS:
    void received(int signalNumber);

private:
    void drain();

    bool m_installed = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace tarnix
