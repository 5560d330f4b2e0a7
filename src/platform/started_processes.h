#pragma once
// The core processes this program started. On this machine nothing is ever killed by image name:
// the stand-in of "taskkill /F /IM xray.exe" ends only the processes registered here, and the
// cores that an earlier run of the program started and left behind when it was killed.
//
// Every started process is also recorded in a file of the data folder, with what tells it apart
// from any later process that gets the same number: its start time since boot, its executable and
// the boot it belongs to, plus the same for the run that started it. An entry of an earlier run
// (its owner is gone) is ended only while all of these still match, so a reused pid is never hit;
// an entry whose process is gone is dropped. The file is written atomically under a lock shared by
// every running instance, and a corrupt file is set aside (renamed) and counts as empty. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::platform {

// What identifies one running process beyond its pid. Read from /proc; none where there is no /proc.
struct ProcessIdentity {
    std::int64_t pid = 0;
    std::uint64_t startTime = 0; // clock ticks since boot, /proc/<pid>/stat field 22
    std::string exe;             // /proc/<pid>/exe
    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a living process; none when it is gone, a zombie, or not readable to us.
std::optional<ProcessIdentity> processIdentity(std::int64_t pid);
// This boot's id (/proc/sys/kernel/random/boot_id); empty where unknown.
std::string currentBootId();

class StartedProcesses {
public:
    // One recorded process as the file holds it.
    struct Record {
        std::string image; // commandName of the image, e.g. "xray"
        ProcessIdentity process;
        ProcessIdentity owner; // the run of the program that started it
        std::string bootId;
    };
    // What ending the orphans of earlier runs did.
    struct OrphanSweep {
        std::vector<std::int64_t> ended; // pids sent SIGKILL
        bool recordSetAside = false;     // the record file was unreadable and has been renamed
        std::string setAsideAs;          // the new name of that file
    };

    // The shared list, recorded in "started_processes.json" in the data folder.
    static StartedProcesses& instance();
    // A list recorded in recordFile; an empty name records nothing (memory only).
    explicit StartedProcesses(std::string recordFile);
    ~StartedProcesses();
    StartedProcesses(const StartedProcesses&) = delete;
    StartedProcesses& operator=(const StartedProcesses&) = delete;

    // imageName: the executable's file name as taskkill would see it, e.g. "xray.exe" (compared
    // case-insensitively, with or without ".exe").
    void add(const std::string& imageName, std::int64_t pid);
    void remove(std::int64_t pid);
    // This run's processes of that image.
    std::vector<std::int64_t> pidsOf(const std::string& imageName) const;
    bool contains(std::int64_t pid) const;

    // Sends SIGKILL to every recorded process of that image whose owning run has ended and whose
    // identity still matches the record, and waits up to `wait` for them to be gone. Entries of
    // processes that are gone are dropped from the record. Never throws.
    OrphanSweep endOrphans(const std::string& imageName, std::chrono::milliseconds wait);

    // The record file's entries as they are now (for tests and diagnostics); empty when unreadable.
    std::vector<Record> records() const;
    const std::string& recordFile() const { return m_file; }

private:
    struct Entry {
        std::string name;
        std::int64_t pid = 0;
        std::optional<ProcessIdentity> identity;
        std::chrono::steady_clock::time_point added;
    };
    void persist();
    void watchLoop();

    std::string m_file;
    std::mutex m_persistMutex; // one rewrite of the file at a time, snapshot included
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::optional<ProcessIdentity> m_self;
    std::string m_bootId;
    // Follows freshly started processes for a few seconds: a core started through a script changes
    // its executable when the script hands over to the real core, and the record must show the
    // executable it will have when a later run looks at it.
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_watcher;
};

} // namespace tarnix::platform
