#pragma once
// A preferences write cut short by the end of its process, as a kill or a power cut leaves it: a
// forked child writes a value larger than the file size it may reach, and the kernel ends it
// (SIGXFSZ) in the middle of the write. Whatever the store had written so far stays on disk.
#include "core/preferences_store.h"

#include <QString>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnix::testkit {

// True when the child ended by SIGXFSZ, that is inside a write.
inline bool cutShortWrite(const QString& preferencesFile) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const rlimit size{64 * 1024, 64 * 1024};
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::signal(SIGXFSZ, SIG_DFL);
        {
            // Written at the latest when the store goes: no event loop runs here.
            PreferencesStore store(preferencesFile);
            store.setString(QStringLiteral("servers"), QString(256 * 1024, QLatin1Char('x')));
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

} // namespace tarnix::testkit
