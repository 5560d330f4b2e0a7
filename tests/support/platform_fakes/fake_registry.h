#pragma once
// An in-memory HKCU for tests of code that works on the registry. Names of keys and values are
// compared case-insensitively, as Windows does. Faults and delays can be set per operation so
// that a test makes a failure or a time-out happen on purpose. Thread-safe.
#include "platform/registry.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::fakes {

class FakeRegistry : public platform::Registry {
public:
    enum class Op { Read, Write, Remove, Exists };
    struct Call {
        Op op;
        std::string key;
        std::string name;
        bool operator==(const Call&) const = default;
    };
    // Windows error codes that tests commonly inject.
    static constexpr long kAccessDenied = 5;       // ERROR_ACCESS_DENIED
    static constexpr long kRegistryCorrupt = 1015; // ERROR_REGISTRY_CORRUPT

    // platform::Registry
    std::optional<platform::RegistryValue> read(const std::string& key, const std::string& name,
                                                platform::RegistryResult* error = nullptr) override;
    platform::RegistryResult write(const std::string& key, const std::string& name,
                                   const platform::RegistryValue& value) override;
    platform::RegistryResult remove(const std::string& key, const std::string& name) override;
    bool exists(const std::string& key, const std::string& name) override;

    // Direct access that bypasses faults, delays and the call record.
    void set(const std::string& key, const std::string& name, const platform::RegistryValue& value);
    std::optional<platform::RegistryValue> get(const std::string& key, const std::string& name) const;
    bool has(const std::string& key, const std::string& name) const;
    void erase(const std::string& key, const std::string& name);
    // Value names present under key (in their stored spelling), sorted case-insensitively.
    std::vector<std::string> names(const std::string& key) const;
    void clear();

    // The next `times` operations of this kind (on value `name`, or on any value when name is empty)
    // fail with `code`; times < 0 means every one from now on. A failed read answers nullopt with the
    // code, a failed exists answers false, a failed write or remove changes nothing.
    void fail(Op op, long code, const std::string& name = {}, int times = 1);
    void clearFaults();
    // Every operation of this kind sleeps this long first (on the calling thread).
    void setDelay(Op op, std::chrono::milliseconds delay);
    // Called before every operation (after its delay, before its fault), outside the lock: lets a
    // test hold an operation, count it, or change the registry under the caller's feet.
    void setHook(std::function<void(Op, const std::string& key, const std::string& name)> hook);

    std::vector<Call> calls() const;
    int callCount(Op op) const;
    void clearCalls();

private:
    struct Fault {
        Op op;
        long code;
        std::string name;
        int times;
    };
    struct Entry {
        std::string key;
        std::string name;
        platform::RegistryValue value;
    };
    static std::string slot(const std::string& key, const std::string& name);
    // Runs delay and hook, records the call; answers the injected code or 0.
    long enter(Op op, const std::string& key, const std::string& name);

    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_values;
    std::vector<Fault> m_faults;
    std::map<Op, std::chrono::milliseconds> m_delays;
    std::function<void(Op, const std::string&, const std::string&)> m_hook;
    std::vector<Call> m_calls;
};

} // namespace tarnix::fakes
