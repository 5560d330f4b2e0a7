#include "platform/win/win_command_runner.h"

#include "platform/win/win_text.h"
#include "platform/windows_command_line.h"

#include <windows.h>

#include <thread>

namespace tarnix::platform {

namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h)
        : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE h = nullptr) {
        if (m_h)
            CloseHandle(m_h);
        m_h = h;
    }
    HANDLE get() const { return m_h; }
    HANDLE* out() { return &m_h; }

private:
    HANDLE m_h = nullptr;
};

// Reads a pipe to its end on its own thread, so that neither stream can fill up and stall the
// program while the other is being read.
void readAll(HANDLE pipe, std::string* into) {
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0)
            return;
        into->append(buf, got);
    }
}

bool makePipe(Handle& read, Handle& write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(read.out(), write.out(), &sa, 0))
        return false;
    // Only the child's end is inherited.
    return SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0) != FALSE;
}

std::string failureText(const std::string& what, DWORD code) {
    return what + ": " + std::to_string(code) + " " + win::errorText(code);
}

} // namespace

CommandResult WinCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
    CommandResult result;
    auto line = win::toWide(windowsCommandLine(program, args));
    if (!line) {
        result.error = "the command line is not valid UTF-8";
        return result;
    }
    Handle outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
        result.error = failureText("cannot create pipes", GetLastError());
        return result;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                           nullptr));

    // Only these three handles reach the child, so a second run on another thread never leaks
    // its pipe ends into this child (which would keep them open after it ended).
    HANDLE inherit[3] = {outWrite.get(), errWrite.get(), nul.get()};
    const DWORD inheritCount = nul.get() ? 3 : 2;
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                     UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                               inheritCount * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = errWrite.get();
    si.lpAttributeList = haveAttrs ? attrs : nullptr;
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                        (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL created = CreateProcessW(nullptr, line->data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        nullptr, &si.StartupInfo, &pi);
    const DWORD createError = GetLastError();
    if (haveAttrs)
        DeleteProcThreadAttributeList(attrs);
    if (!created) {
        result.error = failureText("cannot start " + program, createError);
        return result;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    result.started = true;
    // A job holds the program and what it starts, so the time-out ends all of it.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    const bool inJob = job.get() && AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    // Our copies of the child's ends must go, or the pipes never reach their end.
    outWrite.reset();
    errWrite.reset();
    nul.reset();

    std::thread outReader(readAll, outRead.get(), &result.output);
    std::thread errReader(readAll, errRead.get(), &result.error);

    const DWORD wait = WaitForSingleObject(process.get(), DWORD(std::max<long long>(0, timeout.count())));
    if (wait != WAIT_OBJECT_0) {
        result.timedOut = true;
        if (!(inJob && TerminateJobObject(job.get(), 1)))
            TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 10000);
    } else if (inJob) {
        // Whatever it left running would hold the pipes open; the command is over, so is that.
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                      nullptr) &&
            info.ActiveProcesses > 0)
            TerminateJobObject(job.get(), 1);
    }
    outReader.join();
    errReader.join();
    DWORD code = 0;
    if (!result.timedOut && GetExitCodeProcess(process.get(), &code))
        result.exitCode = int(code);
    result.output = win::consoleBytesToUtf8(result.output);
    if (result.timedOut)
        result.error = "timed out after " + std::to_string(timeout.count()) + " ms" +
                       (result.error.empty() ? "" : ": " + win::consoleBytesToUtf8(result.error));
    else
        result.error = win::consoleBytesToUtf8(result.error);
    return result;
}

} // namespace tarnix::platform
