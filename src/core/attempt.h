#pragma once
// One run of an operation that a newer run, a cancel or the end of its owner can overtake. The owner
// keeps an AttemptSlot; every run takes an Attempt from it with begin(), which stays current until the
// next begin(), a cancel() or the slot's destruction. A coroutine keeps its Attempt by value and asks
// isCurrent() after every co_await: false means the run has been replaced, given up or its owner is
// gone, and it must take no further effect (no write, no clear, no dialog). Because the flag lives
// outside the owner, the question is safe to ask after the owner has been destroyed.
//
// isCurrent() may be asked from a worker thread (a registry job); begin() and cancel() belong to the
// owner's thread.
#include <atomic>
#include <memory>
#include <utility>

namespace tarnix {

class Attempt {
public:
    Attempt() = default; // an attempt that was never current

    bool isCurrent() const { return m_flag && m_flag->load(std::memory_order_acquire); }
    explicit operator bool() const { return isCurrent(); }
    // Gives this run up; the owner's next begin() starts afresh.
    void cancel() const {
        if (m_flag)
            m_flag->store(false, std::memory_order_release);
    }
    bool operator==(const Attempt& other) const { return m_flag == other.m_flag; }

private:
    friend class AttemptSlot;
    explicit Attempt(std::shared_ptr<std::atomic<bool>> flag)
        : m_flag(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> m_flag;
};

class AttemptSlot {
public:
    AttemptSlot() = default;
    AttemptSlot(const AttemptSlot&) = delete;
    AttemptSlot& operator=(const AttemptSlot&) = delete;
    ~AttemptSlot() { cancel(); }

    // A new current attempt; the one before it is no longer current.
    Attempt begin() {
        cancel();
        m_current = Attempt(std::make_shared<std::atomic<bool>>(true));
        return m_current;
    }
    // The attempt that is current now (one that is never current when none is).
    Attempt current() const { return m_current.isCurrent() ? m_current : Attempt(); }
    bool isCurrent(const Attempt& attempt) const { return attempt.isCurrent() && attempt == m_current; }
    void cancel() { m_current.cancel(); }

private:
    Attempt m_current;
};

// The lifetime of an owner as an attempt: current from construction until the owner is destroyed,
// or until end() when the owner is done earlier (a page state's dispose step). Coroutines that may
// outlive their owner keep lifetime.token() and check it after every wait: once it is no longer
// current they stop at once, touching nothing of the owner. Declared as the owner's last member, it
// ends before the other members go, so a flow that one of their destructors resumes stops as well.
class Lifetime {
public:
    Lifetime() { m_token = m_slot.begin(); }
    Attempt token() const { return m_token; }
    void end() { m_slot.cancel(); }
    bool hasEnded() const { return !m_token.isCurrent(); }

private:
    AttemptSlot m_slot;
    Attempt m_token;
};

} // namespace tarnix
