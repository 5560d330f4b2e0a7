/*
 * Starts a program with posix_spawn and follows it from the calling thread until it exits or its
 * time runs out. Output and error arrive through two pipes whose read ends do not block, so a
 * single loop can empty both and still check the deadline and the program's state. How the loop
 * ends decides the exit code. Everything a call needs lives in its own local variables, so calls
 * can run side by side.
 */
#include "platform/process_runner.h"

// This machine only; Windows uses the Win32 implementations in win/.
#if !defined(_WIN32)

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnix::platform {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of programs started by other threads meanwhile; a stray copy
    // of a write end would hold back end of file. The copies dup2 makes on 1 and 2 stay open in
    // the child.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeRead() {
        if (fd[0] >= 0)
            ::close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite() {
        if (fd[1] >= 0)
            ::close(fd[1]);
        fd[1] = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
};

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string& into) {
    char buf[65536];
    // At most 1024 reads of 64 KiB, 64 MiB in all, so a program that writes without pause cannot
    // keep the caller from its deadline.
    for (int i = 0; i < 1024; ++i) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes mean that all writers have closed; an error such as EAGAIN from an empty pipe
        // leaves it counted as open.
        return !(n == 0);
    }
    return true;
}

} // namespace

CommandResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
    CommandResult result;
    Pipe out, err;
    if (!out.open() || !err.open()) {
        result.error = "cannot create pipes: " + std::string(std::strerror(errno));
        return result;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input gets end of file at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out ends what it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // child.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const bool hasSlash = program.find('/') != std::string::npos;
    const int rc = hasSlash ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                            : posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up its own write ends, or the reads below would never see end of file.
    out.closeWrite();
    err.closeWrite();
    if (rc != 0) {
        result.error = "cannot start " + program + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    ::fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err.fd[0], F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true, exited = false;
    int status = 0;
    // Bounded by the deadline; each turn waits at most 50 ms.
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // SIGKILL has been sent, so this wait may block; it collects the exit status and is
            // repeated only when a signal interrupts it.
            for (int i = 0; i < 100 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR; ++i) {
            }
            result.timedOut = true;
            if (outOpen)
                drain(out.fd[0], result.output);
            if (errOpen)
                drain(err.fd[0], result.error);
            break;
        }
        pollfd fds[2];
        // With both pipes closed and the program still running, n stays 0 and poll serves as a
        // plain sleep.
        nfds_t n = 0;
        if (outOpen)
            fds[n++] = {out.fd[0], POLLIN, 0};
        if (errOpen)
            fds[n++] = {err.fd[0], POLLIN, 0};
        // With 30 ms left the wait is 30 ms rather than 50, and once the program has exited it is
        // at most 20.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        ::poll(n ? fds : nullptr, n, int(std::min<long long>(left, exited ? 20 : 50)));
        if (outOpen)
            outOpen = drain(out.fd[0], result.output);
        if (errOpen)
            errOpen = drain(err.fd[0], result.error);
        if (exited)
            break; // a grandchild may hold the pipes open; what it writes later is not ours
        // Asked after the reads: output written between the last read and the exit is still in the
        // pipe, so an exit seen here allows one more turn to fetch it.
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (exited && !outOpen && !errOpen)
            break;
    }
    if (result.timedOut) {
        result.exitCode = -1;
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The shell's convention: a program ended by SIGTERM (15) gives 143.
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

} // namespace tarnix::platform

#endif // !_WIN32
