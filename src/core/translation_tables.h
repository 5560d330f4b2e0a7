#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace tarnix {

// One language's constant table, key to text, as built into the resources
// (":/assets/i18n/<code>.json"). It is read once, on first use; the pairs keep the file's order.
class TranslationTable {
public:
    explicit TranslationTable(QString code);
    TranslationTable(const TranslationTable&) = delete;
    TranslationTable& operator=(const TranslationTable&) = delete;

    const QString& code() const { return m_code; }
    QString resourcePath() const;
    const QList<QPair<QString, QString>>& pairs() const;

private:
    QString m_code;
    mutable std::once_flag m_loaded;
    mutable QList<QPair<QString, QString>> m_pairs;
};

// A language's table merged over the Simplified-Chinese base; never changed after it is built.
class MergedTable {
public:
    QString value(QStringView key) const;
    bool contains(QStringView key) const { return m_texts.contains(key.toString()); }
    // Keys in insertion order: the base's keys first, then keys only the language holds.
    const QStringList& keys() const { return m_keys; }
    int size() const { return static_cast<int>(m_keys.size()); }

private:
    friend class TranslationTables;
    void insertOrReplace(const QString& key, const QString& text);

    QHash<QString, QString> m_texts;
    QStringList m_keys;
};

class TranslationTables {
public:
    // The base every other language falls back to.
    static constexpr const char* kBaseCode = "zh_CN";

    // The constant table of one language, by its locale text ("en_US", "zh_TW", ...). A code that has
    // no table file gives an empty table.
    static const TranslationTable& table(const QString& code);

    // The merged table for a constant table, built once per run and then shared.
    static std::shared_ptr<const MergedTable> tableFor(const TranslationTable& table);

    // The key under which the merged table of a constant table is cached; unique per table.
    static QString cacheKey(const TranslationTable& table);
    // Keys of the merged tables built so far.
    static QStringList cachedKeys();
};

} // namespace tarnix
