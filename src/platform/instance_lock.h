#pragma once
// The lock that keeps one program per data folder: an exclusive lock on an open file, which the
// operating system lets go of when its holder ends, however it ends (a kill, a crash, a power cut).
// Advisory flock() here, a file opened without write sharing on Windows. What the file holds is
// never read: whatever a crash, a restore or another machine left in it, only a live holder blocks.
//
// A lock file that cannot be opened at all (left by another user, a folder, a link, a read-only
// data folder) is dealt with under a second lock in a per-user place keyed by the data folder, so
// that every start that meets it does the same, one at a time: the file is replaced when it can be
// removed, else that second lock is the program's lock. Paths are in the system's own form: UTF-16
// on Windows, bytes here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace tarnix::platform {

class InstanceLock {
public:
    enum class Result { Held, HeldByAnother, Failed };
    // Which file the held lock is on.
    enum class Place { None, File, ReplacedFile, Fallback };

    // fallback answers the per-user lock file to use where path cannot be opened; it is asked only
    // then, and an empty answer means there is none.
    explicit InstanceLock(std::filesystem::path path, std::function<std::filesystem::path()> fallback = {})
        : m_path(std::move(path))
        , m_fallback(std::move(fallback)) {}
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting; once held, the file's content is replaced by note (for people
    // who look: which process holds it). Held again at once when this object already holds it.
    Result tryHold(const std::string& note);
    void release();
    bool held() const { return m_handle != kNone; }
    Place place() const { return m_place; }
    const std::filesystem::path& path() const { return m_path; }
    // The file the lock is held on: path(), or the fallback.
    const std::filesystem::path& heldPath() const { return m_heldPath; }
    // Why path() could not be used (also when the lock is held elsewhere), or why tryHold failed.
    const std::string& error() const { return m_error; }

private:
    // An open file on this system: a descriptor here, a HANDLE on Windows.
    using Handle = std::intptr_t;
    static constexpr Handle kNone = -1;
    enum class Open { Locked, Busy, Unusable };
    // Opens the file (created when missing) and locks it without waiting.
    static Open openLocked(const std::filesystem::path& path, Handle* handle, std::string* why);
    // Removes what stands where a lock file should be (a file nobody can open, a link, an empty
    // folder); true when nothing stands there any more.
    static bool removeUnusable(const std::filesystem::path& path);
    static void writeNote(Handle handle, const std::string& note);
    static void close(Handle handle);
    Result holdAt(Handle handle, Place place, const std::filesystem::path& where, const std::string& note);

    std::filesystem::path m_path;
    std::function<std::filesystem::path()> m_fallback;
    std::filesystem::path m_heldPath;
    std::string m_error;
    Handle m_handle = kNone;
    Place m_place = Place::None;
};

} // namespace tarnix::platform
