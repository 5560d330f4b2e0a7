/*
 * Reads one key-to-text table per language from the built-in resources and merges it over the
 * Simplified-Chinese base. TranslationTables::table() hands out one lasting object per code, whose
 * file is read at the first call of pairs(), and tableFor() lays those pairs over the base's and
 * keeps the result for later calls. A file that cannot be read or parsed is logged and counts as
 * an empty table, so its language then shows the base texts.
 */
#include "core/translation_tables.h"

#include "core/app_logger.h"
#include "core/error_text.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <map>

namespace tarnix {
namespace {

const QString kTag = QStringLiteral("AppLocalizations");

// Pairs come back in file order, which ordered_json keeps and which later decides the key order of
// the merged table.
QList<QPair<QString, QString>> readTable(const QString& path) {
    QList<QPair<QString, QString>> pairs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        AppLogger::instance().error(QStringLiteral("翻译表无法读取: ") + path, kTag);
        return pairs;
    }
    const QByteArray bytes = file.readAll();
    try {
        const auto json = nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd());
        if (!json.is_object())
            throw std::runtime_error("not an object");
        for (auto it = json.begin(); it != json.end(); ++it) {
            // A text that is not a string or is empty is left out, so the base text shows instead.
            if (!it.value().is_string())
                continue;
            const auto& text = it.value().get_ref<const std::string&>();
            if (text.empty())
                continue;
            pairs.append({QString::fromStdString(it.key()), QString::fromStdString(text)});
        }
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("翻译表格式错误: ") + path, kTag, errorText(e));
        // A failure yields no pairs at all, not the part read before it.
        pairs.clear();
    }
    return pairs;
}

// Merged tables by cache key; entries are never removed. Interface thread only.
std::map<QString, std::shared_ptr<const MergedTable>>& mergedTables() {
    static std::map<QString, std::shared_ptr<const MergedTable>> tables;
    return tables;
}

} // namespace

TranslationTable::TranslationTable(QString code)
    : m_code(std::move(code)) {}

QString TranslationTable::resourcePath() const {
    return QStringLiteral(":/assets/i18n/") + m_code + QStringLiteral(".json");
}

const QList<QPair<QString, QString>>& TranslationTable::pairs() const {
    // Concurrent first callers wait for a single read. A failed read is not tried again, because
    // readTable() returns normally with an empty list.
    std::call_once(m_loaded, [this] { m_pairs = readTable(resourcePath()); });
    return m_pairs;
}

// An unknown key gives a null QString.
QString MergedTable::value(QStringView key) const {
    return m_texts.value(key.toString());
}

// A replaced key keeps the place of its first insertion and is listed once: base keys a, b
// overlaid with b, c give the order a, b, c, with the overlay's text for b.
void MergedTable::insertOrReplace(const QString& key, const QString& text) {
    auto it = m_texts.find(key);
    if (it == m_texts.end()) {
        m_texts.insert(key, text);
        m_keys.append(key);
    } else {
        it.value() = text;
    }
}

const TranslationTable& TranslationTables::table(const QString& code) {
    // Tables live for the whole run; node-based storage keeps their addresses stable.
    static std::map<QString, std::unique_ptr<TranslationTable>> tables;
    static std::mutex guard;
    // The lock covers lookup and creation together, so two threads asking for the same new code
    // get the same object.
    std::lock_guard lock(guard);
    auto& slot = tables[code];
    if (!slot)
        slot = std::make_unique<TranslationTable>(code);
    return *slot;
}

QString TranslationTables::cacheKey(const TranslationTable& table) {
    // "zh_CN", "en_US" and "zh_TW" by name; every other table by its own code, which is as unique.
    return table.code();
}

std::shared_ptr<const MergedTable> TranslationTables::tableFor(const TranslationTable& table) {
    const QString key = cacheKey(table);
    auto& cache = mergedTables();
    if (auto found = cache.find(key); found != cache.end())
        return found->second;
    auto merged = std::make_shared<MergedTable>();
    const TranslationTable& base = TranslationTables::table(QString::fromLatin1(kBaseCode));
    // The base must not be laid under itself; comparing addresses is enough because table() keeps
    // one object per code.
    if (&table != &base)
        for (const auto& [k, text] : base.pairs())
            merged->insertOrReplace(k, text);
    for (const auto& [k, text] : table.pairs())
        merged->insertOrReplace(k, text);
    std::shared_ptr<const MergedTable> shared = std::move(merged);
    cache.emplace(key, shared);
    return shared;
}

QStringList TranslationTables::cachedKeys() {
    QStringList out;
    for (const auto& [key, table] : mergedTables())
        out.append(key);
    return out;
}

} // namespace tarnix
