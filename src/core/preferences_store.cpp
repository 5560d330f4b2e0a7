#include "core/preferences_store.h"

#include "core/app_logger.h"
#include "platform/durable_file.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cstdint>
#include <limits>
#include <qcoro/qcorosignal.h>

namespace tarnix {

namespace {
const QString kTag = QStringLiteral("PreferencesStore");
std::string key8(const QString& key) {
    return key.toStdString();
}

QString temporaryCopyName(const QString& path) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString name = path + QLatin1String(PreferencesStore::kTemporaryCopyMarker);
    for (int i = 0; i < 8; ++i)
        name += QLatin1Char(kChars[QRandomGenerator::global()->bounded(int(sizeof kChars) - 1)]);
    return name;
}

// Writes the text whole through the durable replace; the copy has a name the start-up sweep
// knows and is readable by the user only (node records hold links and keys). Answers what failed,
// or nothing.
QString replaceWhole(const QString& path, const std::string& text) {
    return QString::fromStdString(platform::replaceFileDurably(
        platform::nativePath(path), text, platform::nativePath(temporaryCopyName(path))));
}
} // namespace

// A chain of waiters per key: each step waits for the one before it.
struct PreferencesStore::KeyQueue : QObject {
    Q_OBJECT
public:
    bool busy = false;
    int waiting = 0;
Q_SIGNALS:
    void released();
};

PreferencesStore& PreferencesStore::instance() {
    static PreferencesStore store(defaultFilePath());
    return store;
}

QString PreferencesStore::defaultFilePath() {
    return platform::dataDir() + QStringLiteral("/preferences.json");
}

int PreferencesStore::removeStaleTemporaryCopies(const QString& filePath) {
    const QFileInfo file(filePath);
    // Only the names the store gives its copies: whatever else lies beside the file may be a
    // person's copy, however its name looks.
    const QString ownCopy = file.fileName() + QLatin1String(kTemporaryCopyMarker);
    int removed = 0;
    const QDir folder = file.absoluteDir();
    const QStringList names =
        folder.entryList({ownCopy + QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (QFile::remove(folder.filePath(name))) {
            ++removed;
            AppLogger::instance().info(QStringLiteral("已删除残留的临时文件: ") + name, kTag);
        } else {
            AppLogger::instance().warn(QStringLiteral("无法删除残留的临时文件: ") + name, kTag);
        }
    }
    return removed;
}

PreferencesStore::PreferencesStore(QString filePath, QObject* parent)
    : QObject(parent)
    , m_path(std::move(filePath)) {
    load();
}

PreferencesStore::~PreferencesStore() = default;

void PreferencesStore::load() {
    QFile file(m_path);
    if (!file.exists())
        return;
    QByteArray data;
    bool readable = file.open(QIODevice::ReadOnly);
    if (readable) {
        data = file.readAll();
        readable = file.error() == QFileDevice::NoError;
        file.close();
    }
    auto parsed = readable ? nlohmann::ordered_json::parse(data.constData(), data.constData() + data.size(),
                                                           nullptr, false)
                           : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    if (!parsed.is_discarded() && parsed.is_object()) {
        m_values = std::move(parsed);
        return;
    }
    // Keep the unreadable file aside for the user instead of silently overwriting it.
    const QString aside =
        m_path + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (QFile::rename(m_path, aside) || (QFile::copy(m_path, aside) && QFile::remove(m_path))) {
        AppLogger::instance().warn(QStringLiteral("偏好设置文件无法解析，已另存为 ") + aside, kTag);
        return;
    }
    // It could not be moved: writing now would destroy it, so this run keeps its changes in memory.
    m_readOnly = true;
    AppLogger::instance().warn(QStringLiteral("偏好设置文件无法解析，也无法另存，本次运行不写入: ") + m_path,
                               kTag);
}

std::optional<QString> PreferencesStore::getString(const QString& key) const {
    auto it = m_values.find(key8(key));
    if (it == m_values.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const {
    auto it = m_values.find(key8(key));
    if (it == m_values.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<int> PreferencesStore::getInt(const QString& key) const {
    auto it = m_values.find(key8(key));
    if (it == m_values.end() || !it->is_number_integer())
        return std::nullopt;
    // A number written by another version may not fit: answer absent rather than a wrapped value.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<int>::max()))
            return std::nullopt;
        return int(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(v);
}

std::optional<qint64> PreferencesStore::getInt64(const QString& key) const {
    auto it = m_values.find(key8(key));
    if (it == m_values.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(v);
    }
    return qint64(it->get<std::int64_t>());
}

std::optional<QStringList> PreferencesStore::getStringList(const QString& key) const {
    auto it = m_values.find(key8(key));
    if (it == m_values.end() || !it->is_array())
        return std::nullopt;
    QStringList out;
    for (const auto& v : *it) {
        if (!v.is_string())
            return std::nullopt;
        out.append(QString::fromStdString(v.get<std::string>()));
    }
    return out;
}

bool PreferencesStore::setString(const QString& key, const QString& value) {
    return setValue(key, value.toStdString());
}
bool PreferencesStore::setBool(const QString& key, bool value) {
    return setValue(key, value);
}
bool PreferencesStore::setInt(const QString& key, int value) {
    return setValue(key, value);
}
bool PreferencesStore::setInt64(const QString& key, qint64 value) {
    return setValue(key, std::int64_t(value));
}

bool PreferencesStore::setStringList(const QString& key, const QStringList& value) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& s : value)
        arr.push_back(s.toStdString());
    return setValue(key, std::move(arr));
}

bool PreferencesStore::setValue(const QString& key, nlohmann::ordered_json value) {
    auto next = m_values;
    next[key8(key)] = std::move(value);
    if (!writeFile(next))
        return false;
    m_values = std::move(next);
    Q_EMIT changed(key);
    return true;
}

bool PreferencesStore::setStrings(const QList<std::pair<QString, QString>>& values) {
    auto next = m_values;
    for (const auto& [key, value] : values)
        next[key8(key)] = value.toStdString();
    if (!writeFile(next))
        return false;
    m_values = std::move(next);
    for (const auto& [key, value] : values)
        Q_EMIT changed(key);
    return true;
}

bool PreferencesStore::remove(const QString& key) {
    if (!m_values.contains(key8(key)))
        return true;
    auto next = m_values;
    next.erase(key8(key));
    if (!writeFile(next))
        return false;
    m_values = std::move(next);
    Q_EMIT changed(key);
    return true;
}

bool PreferencesStore::removeIf(const std::function<bool(const QString&)>& shouldRemove) {
    auto next = nlohmann::ordered_json::object();
    QStringList removed;
    for (auto it = m_values.begin(); it != m_values.end(); ++it) {
        const QString k = QString::fromStdString(it.key());
        if (shouldRemove(k))
            removed.append(k);
        else
            next[it.key()] = it.value();
    }
    if (removed.isEmpty())
        return true;
    if (!writeFile(next))
        return false;
    m_values = std::move(next);
    for (const auto& k : removed)
        Q_EMIT changed(k);
    return true;
}

bool PreferencesStore::contains(const QString& key) const {
    return m_values.contains(key8(key));
}

QStringList PreferencesStore::keys() const {
    QStringList out;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        out.append(QString::fromStdString(it.key()));
    return out;
}

bool PreferencesStore::writeFile(const nlohmann::ordered_json& values) {
    if (m_readOnly)
        return false;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const std::string text = values.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const QString failure = replaceWhole(m_path, text);
    if (!failure.isEmpty()) {
        AppLogger::instance().warn(QStringLiteral("无法写入偏好设置文件: ") + failure, kTag);
        return false;
    }
    return true;
}

QCoro::Task<void> PreferencesStore::serialized(const QString& key, std::function<QCoro::Task<void>()> step) {
    auto queue = m_queues.value(key);
    if (!queue) {
        queue = std::make_shared<KeyQueue>();
        m_queues.insert(key, queue);
    }
    while (queue->busy) {
        ++queue->waiting;
        co_await qCoro(queue.get(), &KeyQueue::released);
        --queue->waiting;
    }
    queue->busy = true;
    try {
        co_await step();
    } catch (...) {
        queue->busy = false;
        Q_EMIT queue->released();
        throw;
    }
    queue->busy = false;
    Q_EMIT queue->released();
}

} // namespace tarnix

#include "preferences_store.moc"
