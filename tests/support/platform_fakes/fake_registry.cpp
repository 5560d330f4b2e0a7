/*
 * Keeps registry values in a map and sends each interface operation through one gate before it
 * touches them. read, write, remove and exists call enter first; a nonzero code from it ends the
 * operation, otherwise they go on to get, set, erase or has, which tests can also call directly.
 * One mutex guards all state, but the gate and the data access lock it separately, so an operation
 * is not atomic as a whole.
 */
#include "support/platform_fakes/fake_registry.h"

#include <algorithm>
#include <thread>

namespace tarnix::fakes {

using platform::RegistryResult;
using platform::RegistryValue;

namespace {

// Folds only A to Z, whatever the locale. Other bytes, including those of UTF-8 sequences, pass
// unchanged.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return s;
}

RegistryResult failure(long code) {
    return {false, code, "Injected registry fault: " + std::to_string(code)};
}

} // namespace

// Builds the map key. The newline keeps the two parts apart, so key "ab" with name "c" does not
// meet key "a" with name "bc"; names() relies on the same separator.
std::string FakeRegistry::slot(const std::string& key, const std::string& name) {
    return lower(key) + '\n' + lower(name);
}

// Takes the lock twice and leaves it free in between. Delay and hook are copied out first, because
// the mutex is not recursive and a hook that calls set or fail would otherwise deadlock.
long FakeRegistry::enter(Op op, const std::string& key, const std::string& name) {
    std::chrono::milliseconds delay{0};
    std::function<void(Op, const std::string&, const std::string&)> hook;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the delay, so another thread can see a call that is still waiting, and
        // calls that fail are counted too.
        m_calls.push_back({op, key, name});
        if (auto it = m_delays.find(op); it != m_delays.end())
            delay = it->second;
        hook = m_hook;
    }
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    if (hook)
        hook(op, key, name);
    // Faults are looked up only after the hook has run, so a fault that the hook adds can hit this
    // same operation. The oldest match wins, and one operation uses up at most one fault.
    std::lock_guard lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->op != op || (!it->name.empty() && lower(it->name) != lower(name)))
            continue;
        const long code = it->code;
        // A count of 2 drops to 1 on the first match and to 0 on the second, which removes the
        // fault. A negative count is never lowered and lasts until clearFaults.
        if (it->times > 0 && --it->times == 0)
            m_faults.erase(it);
        return code;
    }
    return 0;
}

std::optional<RegistryValue> FakeRegistry::read(const std::string& key, const std::string& name,
                                                RegistryResult* error) {
    if (const long code = enter(Op::Read, key, name)) {
        if (error)
            *error = failure(code);
        return std::nullopt;
    }
    auto value = get(key, name);
    // Code 0 tells a missing value from an injected fault. When the value is found, error is left
    // untouched.
    if (!value && error)
        *error = {false, 0, "The value does not exist"};
    return value;
}

RegistryResult FakeRegistry::write(const std::string& key, const std::string& name,
                                   const RegistryValue& value) {
    if (const long code = enter(Op::Write, key, name))
        return failure(code);
    set(key, name, value);
    return {};
}

// Removing a value that is not there also succeeds, since erase does not report whether it found
// one.
RegistryResult FakeRegistry::remove(const std::string& key, const std::string& name) {
    if (const long code = enter(Op::Remove, key, name))
        return failure(code);
    erase(key, name);
    return {};
}

bool FakeRegistry::exists(const std::string& key, const std::string& name) {
    if (enter(Op::Exists, key, name))
        return false;
    return has(key, name);
}

void FakeRegistry::set(const std::string& key, const std::string& name, const RegistryValue& value) {
    std::lock_guard lock(m_mutex);
    auto& entry = m_values[slot(key, name)];
    // Only a new entry takes the caller's spelling. Writing "PROXY" after "Proxy" changes the
    // value, while names() still lists "Proxy".
    if (entry.name.empty()) {
        entry.key = key;
        entry.name = name;
    }
    entry.value = value;
}

std::optional<RegistryValue> FakeRegistry::get(const std::string& key, const std::string& name) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_values.find(slot(key, name)); it != m_values.end())
        return it->second.value;
    return std::nullopt;
}

bool FakeRegistry::has(const std::string& key, const std::string& name) const {
    std::lock_guard lock(m_mutex);
    return m_values.count(slot(key, name)) > 0;
}

void FakeRegistry::erase(const std::string& key, const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_values.erase(slot(key, name));
}

std::vector<std::string> FakeRegistry::names(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    // Ending the prefix with the separator limits the match to this exact key: "software\app"
    // matches neither "software\app2" nor the subkey "software\app\sub".
    const std::string prefix = lower(key) + '\n';
    for (const auto& [k, entry] : m_values)
        if (k.compare(0, prefix.size(), prefix) == 0)
            out.push_back(entry.name);
    return out;
}

void FakeRegistry::clear() {
    std::lock_guard lock(m_mutex);
    m_values.clear();
}

void FakeRegistry::fail(Op op, long code, const std::string& name, int times) {
    // A zero count must be dropped here, because enter lowers only positive counts and would let
    // such a fault go on forever.
    if (times == 0)
        return;
    std::lock_guard lock(m_mutex);
    m_faults.push_back({op, code, name, times});
}

void FakeRegistry::clearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

void FakeRegistry::setDelay(Op op, std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delays[op] = delay;
}

void FakeRegistry::setHook(std::function<void(Op, const std::string&, const std::string&)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<FakeRegistry::Call> FakeRegistry::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

int FakeRegistry::callCount(Op op) const {
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_calls.begin(), m_calls.end(), [op](const Call& c) { return c.op == op; }));
}

void FakeRegistry::clearCalls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

} // namespace tarnix::fakes
