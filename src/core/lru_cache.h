#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <list>
#include <optional>
#include <utility>

namespace tarnix {

// A small least-recently-used map from text keys to values with a fixed capacity. The first entry
// is the least recently used; reading an entry moves it to the end.
template <typename V> class LruCache {
public:
    static LruCache create(int capacity) { return LruCache(capacity); }

    explicit LruCache(int capacity)
        : m_capacity(std::max(1, capacity)) {}

    // Copies would share iterators into the other list; the caches are single instances anyway.
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;
    LruCache(LruCache&& other) noexcept = default;
    LruCache& operator=(LruCache&& other) noexcept = default;

    std::optional<V> get(const QString& key) {
        auto found = m_index.find(key);
        if (found == m_index.end())
            return std::nullopt;
        m_entries.splice(m_entries.end(), m_entries, found.value());
        return found.value()->second;
    }

    void put(const QString& key, V value) {
        auto found = m_index.find(key);
        if (found != m_index.end()) {
            m_entries.erase(found.value());
            m_index.erase(found);
        } else if (static_cast<int>(m_entries.size()) >= m_capacity) {
            m_index.remove(m_entries.front().first);
            m_entries.pop_front();
        }
        m_entries.emplace_back(key, std::move(value));
        m_index.insert(key, std::prev(m_entries.end()));
    }

    int size() const { return static_cast<int>(m_entries.size()); }
    int capacity() const { return m_capacity; }

    // Keys from least to most recently used.
    QStringList keys() const {
        QStringList out;
        out.reserve(size());
        for (const auto& entry : m_entries)
            out.append(entry.first);
        return out;
    }

    void clear() {
        m_entries.clear();
        m_index.clear();
    }

private:
    using Entries = std::list<std::pair<QString, V>>;
    Entries m_entries;
    QHash<QString, typename Entries::iterator> m_index;
    int m_capacity;
};

} // namespace tarnix
