/*
 * Turns SIGTERM and SIGINT into received() emissions through one process-wide, non-blocking pipe.
 * The constructor claims the pipe, starts the notifier and only then installs the handlers; the
 * destructor goes backwards, restoring the previous handlers before the pipe closes. Each byte the
 * handler writes wakes drain(), which emits from the event loop.
 */
#include "app/termination_signals.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tarnix {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_taken{false};
struct sigaction g_previousTerm;
struct sigaction g_previousInt;

extern "C" void onTerminationSignal(int signalNumber) {
    // write() may change errno, and the interrupted code could be about to read its own value.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: with the pipe full, the exit is under way anyway.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent) {
    // A second object gets no notifier, so isInstalled() stays false and its destructor leaves the
    // first one's pipe and handlers alone.
    if (g_taken.exchange(true))
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_taken = false;
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_installed = ::sigaction(SIGTERM, &action, &g_previousTerm) == 0;
    // The earlier result stands last, so SIGINT is attempted even when SIGTERM failed.
    m_installed = ::sigaction(SIGINT, &action, &g_previousInt) == 0 && m_installed;
}

TerminationSignals::~TerminationSignals() {
    if (!m_notifier)
        return;
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_taken = false;
}

void TerminationSignals::drain() {
    unsigned char bytes[64];
    // Bounded: the pipe holds what arrived, and each read empties up to 64 of them.
    for (int round = 0; round < 64; ++round) {
        // On an empty pipe the non-blocking read returns -1, which ends the loop.
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            Q_EMIT received(int(bytes[i]));
    }
}

} // namespace tarnix
