#include "platform/started_processes.h"

#include "platform/command_log.h"
#include "platform/durable_file.h"
#include "platform/locked_file.h"
#include "platform/paths.h"

#include <QFile>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>
#endif

namespace tarnix::platform {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How long a fresh process is followed for a change of its executable, and how often.
constexpr auto kWatchFor = 10s;
constexpr auto kWatchEvery = 50ms;
constexpr auto kGonePoll = 20ms;
// Past this the file is used unlocked rather than not at all: the record is a safety net.
constexpr auto kLockWait = 5000ms;

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json identityJson(const ProcessIdentity& p) {
    return Json{{"pid", p.pid}, {"startTime", p.startTime}, {"exe", p.exe}};
}

// Throws on anything but the expected shape.
ProcessIdentity identityFrom(const Json& j) {
    ProcessIdentity p;
    p.pid = j.at("pid").get<std::int64_t>();
    p.startTime = j.at("startTime").get<std::uint64_t>();
    p.exe = j.at("exe").get<std::string>();
    if (p.pid <= 0 || p.exe.empty())
        throw std::runtime_error("bad process entry");
    return p;
}

// Throws on anything but the expected shape.
std::vector<StartedProcesses::Record> parseRecords(const std::string& text) {
    std::vector<StartedProcesses::Record> records;
    const Json doc = Json::parse(text);
    const Json& entries = doc.at("entries");
    if (!entries.is_array())
        throw std::runtime_error("entries is not a list");
    for (const Json& e : entries) {
        StartedProcesses::Record r;
        r.image = e.at("image").get<std::string>();
        r.process = identityFrom(e.at("process"));
        r.owner = identityFrom(e.at("owner"));
        r.bootId = e.at("bootId").get<std::string>();
        records.push_back(std::move(r));
    }
    return records;
}

// The file's entries; a file that cannot be read as such is renamed and counts as empty.
std::vector<StartedProcesses::Record> readRecords(const std::string& path, std::string* setAsideAs) {
    const std::string text = readWhole(path);
    if (text.empty())
        return {};
    try {
        return parseRecords(text);
    } catch (const std::exception&) {
        const std::string aside = locked_file::asideName(path);
        if (std::rename(path.c_str(), aside.c_str()) == 0 && setAsideAs)
            *setAsideAs = aside;
    }
    return {};
}

void writeRecords(const std::string& path, const std::vector<StartedProcesses::Record>& records) {
    if (records.empty()) {
        std::remove(path.c_str());
        return;
    }
    Json entries = Json::array();
    for (const auto& r : records)
        entries.push_back(Json{{"image", r.image},
                               {"process", identityJson(r.process)},
                               {"owner", identityJson(r.owner)},
                               {"bootId", r.bootId}});
    // Under the record's lock: one copy's name serves every writer.
    replaceFileDurably(path, Json{{"entries", entries}}.dump(2) + "\n", path + ".tmp");
}

// The same process as recorded: same number, same start, same boot. The executable is compared
// separately, where it matters.
bool sameStart(const std::optional<ProcessIdentity>& now, const ProcessIdentity& recorded) {
    return now && now->pid == recorded.pid && now->startTime == recorded.startTime;
}

bool killNow(std::int64_t pid) {
#if !defined(_WIN32)
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0;
#else
    (void)pid;
    return false;
#endif
}

} // namespace

std::optional<ProcessIdentity> processIdentity(std::int64_t pid) {
#if defined(__linux__)
    if (pid <= 0)
        return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = readWhole(base + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the command name: state, ppid, ... ; the start time is the 20th field from the state.
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (fields.size() < 20 && rest >> field)
        fields.push_back(field);
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x")
        return std::nullopt;
    ProcessIdentity p;
    p.pid = pid;
    try {
        p.startTime = std::stoull(fields[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    char target[4096];
    const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::nullopt;
    p.exe.assign(target, std::size_t(n));
    return p;
#else
    (void)pid;
    return std::nullopt;
#endif
}

std::string currentBootId() {
#if defined(__linux__)
    std::string id = readWhole("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
#else
    return {};
#endif
}

StartedProcesses& StartedProcesses::instance() {
    static StartedProcesses processes(
        QFile::encodeName(dataDir() + QStringLiteral("/started_processes.json")).toStdString());
    return processes;
}

StartedProcesses::StartedProcesses(std::string recordFile)
    : m_file(std::move(recordFile))
    , m_self(processIdentity(
#if !defined(_WIN32)
          ::getpid()
#else
          0
#endif
              ))
    , m_bootId(currentBootId()) {
    // Without a way to tell processes apart nothing is recorded: an entry could not be checked later.
    if (!m_self || m_bootId.empty())
        m_file.clear();
}

StartedProcesses::~StartedProcesses() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_watcher.joinable())
        m_watcher.join();
}

void StartedProcesses::add(const std::string& imageName, std::int64_t pid) {
    {
        std::lock_guard lock(m_mutex);
        // A pid is reused by the system only after the process ended, so the newest entry wins.
        std::erase_if(m_entries, [pid](const Entry& e) { return e.pid == pid; });
        m_entries.push_back(
            Entry{commandName(imageName), pid, processIdentity(pid), std::chrono::steady_clock::now()});
        if (!m_file.empty() && !m_watcher.joinable())
            m_watcher = std::thread([this] { watchLoop(); });
    }
    m_wake.notify_all();
    persist();
}

void StartedProcesses::remove(std::int64_t pid) {
    bool removed = false;
    {
        std::lock_guard lock(m_mutex);
        removed = std::erase_if(m_entries, [pid](const Entry& e) { return e.pid == pid; }) > 0;
    }
    if (removed)
        persist();
}

std::vector<std::int64_t> StartedProcesses::pidsOf(const std::string& imageName) const {
    const std::string name = commandName(imageName);
    std::lock_guard lock(m_mutex);
    std::vector<std::int64_t> pids;
    for (const Entry& e : m_entries)
        if (e.name == name)
            pids.push_back(e.pid);
    return pids;
}

bool StartedProcesses::contains(std::int64_t pid) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [pid](const Entry& e) { return e.pid == pid; });
}

std::vector<StartedProcesses::Record> StartedProcesses::records() const {
    if (m_file.empty())
        return {};
    locked_file::FileLock lock(m_file, kLockWait); // every instance's rewrites in turn
    try {
        return parseRecords(readWhole(m_file));
    } catch (const std::exception&) {
        return {};
    }
}

// Rewrites the file: this run's entries as they are now, the entries of other runs whose process
// still lives, nothing of another boot.
void StartedProcesses::persist() {
    if (m_file.empty())
        return;
    std::lock_guard persisting(m_persistMutex);
    std::vector<Record> mine;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry& e : m_entries) {
            if (e.identity)
                mine.push_back(Record{e.name, *e.identity, *m_self, m_bootId});
        }
    }
    locked_file::FileLock lock(m_file, kLockWait); // every instance's rewrites in turn
    std::vector<Record> records = readRecords(m_file, nullptr);
    std::erase_if(records, [this](const Record& r) {
        return r.bootId != m_bootId || r.owner == *m_self ||
               !sameStart(processIdentity(r.process.pid), r.process);
    });
    records.insert(records.end(), mine.begin(), mine.end());
    writeRecords(m_file, records);
}

StartedProcesses::OrphanSweep StartedProcesses::endOrphans(const std::string& imageName,
                                                           std::chrono::milliseconds wait) {
    OrphanSweep sweep;
    if (m_file.empty())
        return sweep;
    const std::string name = commandName(imageName);
    try {
        {
            std::lock_guard persisting(m_persistMutex);
            locked_file::FileLock lock(m_file, kLockWait); // every instance's rewrites in turn
            std::vector<Record> records = readRecords(m_file, &sweep.setAsideAs);
            sweep.recordSetAside = !sweep.setAsideAs.empty();
            std::vector<Record> kept;
            for (Record& r : records) {
                if (r.bootId != m_bootId)
                    continue; // a process of another boot is gone by definition
                const std::optional<ProcessIdentity> now = processIdentity(r.process.pid);
                if (!sameStart(now, r.process))
                    continue; // gone; its number may belong to someone else by now
                const bool ownerLives =
                    r.owner == *m_self || sameStart(processIdentity(r.owner.pid), r.owner);
                if (!ownerLives && r.image == name && now->exe == r.process.exe && killNow(r.process.pid))
                    sweep.ended.push_back(r.process.pid);
                kept.push_back(std::move(r)); // dropped once it is seen gone
            }
            writeRecords(m_file, kept);
        }
        // SIGKILL is not instant: wait until the ports and files of the ended ones are released.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (const std::int64_t pid : sweep.ended) {
            const std::optional<ProcessIdentity> first = processIdentity(pid);
            while (first && std::chrono::steady_clock::now() < deadline) {
                const std::optional<ProcessIdentity> now = processIdentity(pid);
                if (!now || now->startTime != first->startTime)
                    break;
                std::this_thread::sleep_for(kGonePoll);
            }
        }
        persist();
    } catch (const std::exception&) {
        // A sweep that cannot finish leaves the rest for the next one.
    }
    return sweep;
}

void StartedProcesses::watchLoop() {
    std::unique_lock lock(m_mutex);
    // Bounded: each pass sleeps at least kWatchEvery, and a pass with nothing young to follow
    // sleeps until the next add or the end.
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        bool young = false, changed = false;
        for (Entry& e : m_entries) {
            if (now - e.added > kWatchFor)
                continue;
            young = true;
            const std::optional<ProcessIdentity> seen = processIdentity(e.pid);
            if (seen &&
                (!e.identity || (e.identity->startTime == seen->startTime && e.identity->exe != seen->exe))) {
                e.identity = seen;
                changed = true;
            }
        }
        if (changed) {
            lock.unlock();
            persist();
            lock.lock();
            continue;
        }
        if (young)
            m_wake.wait_for(lock, kWatchEvery, [this] { return m_stopping; });
        else
            m_wake.wait(lock, [this, now] {
                return m_stopping || std::any_of(m_entries.begin(), m_entries.end(),
                                                 [now](const Entry& e) { return e.added > now; });
            });
    }
}

} // namespace tarnix::platform
