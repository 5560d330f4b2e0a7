#include "core/preferences_store.h"

#include "core/app_logger.h"
#include "platform/durable_file.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <system_error>

namespace tarnix {

namespace {
const QString kTag = QStringLiteral("PreferencesStore");
// How long a store that goes waits for a write under way before it lets the write finish alone.
constexpr int kLastWriteWaitMs = 10000;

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

// The file's text, byte for byte what the whole object's compact dump gives.
template <typename Entries> std::string encode(const Entries& entries) {
    using Json = nlohmann::ordered_json;
    std::string text = "{";
    for (const auto& [key, value] : entries) {
        if (text.size() > 1)
            text += ',';
        text += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        text += ':';
        text += value->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    text += '}';
    return text;
}

// One whole write: the copy has a name the start-up sweep knows, and is readable by the user only
// (node records hold links and keys). Answers what failed, or nothing.
QString writeWhole(const std::filesystem::path& path, const std::filesystem::path& copy,
                   const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    return QString::fromStdString(platform::replaceFileDurably(path, text, copy));
}

QString sameFileKey(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Every store of this process, so that a second store of one file first sees what the first one
// has taken, and the exit can wait for all of them. Made by the first store, so it outlives them all.
QList<PreferencesStore*>& openStores() {
    static QList<PreferencesStore*> stores;
    return stores;
}

} // namespace

// The thread that writes, and the write under way on it.
struct PreferencesStore::Writer {
    QThreadPool* pool = newPool();
    QFuture<QString> future;
    QFutureWatcher<QString> watcher;
    ~Writer() { delete pool; }
    static QThreadPool* newPool() {
        auto* pool = new QThreadPool;
        pool->setMaxThreadCount(1); // one write at a time, in order
        pool->setExpiryTimeout(10000);
        return pool;
    }
    // Waits (bounded) for the write under way; false when it did not end in time. Such a write is
    // left to finish alone, on a pool that is deliberately never freed, so that nothing waits on it.
    bool waitForWrite(int ms) {
        if (pool->waitForDone(ms))
            return true;
        pool = newPool();
        return false;
    }
};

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

QCoro::Task<void> PreferencesStore::settleAll() {
    QList<QPointer<PreferencesStore>> stores;
    for (PreferencesStore* store : openStores())
        stores.append(store);
    for (const QPointer<PreferencesStore>& store : stores) {
        if (!store)
            continue;
        auto settling = store->settle();
        co_await std::move(settling);
    }
}

PreferencesStore::PreferencesStore(QString filePath, QObject* parent)
    : QObject(parent)
    , m_path(std::move(filePath))
    , m_writer(std::make_unique<Writer>()) {
    connect(&m_writer->watcher, &QFutureWatcher<QString>::finished, this, [this] {
        if (m_inFlight && m_writer->future.isFinished())
            onWritten(m_writer->future.result());
    });
    load();
    openStores().append(this);
}

PreferencesStore::~PreferencesStore() {
    openStores().removeOne(this);
    finishWrites();
}

void PreferencesStore::load() {
    // Another store of this file may not have written all it has taken yet.
    const QString key = sameFileKey(m_path);
    for (PreferencesStore* other : openStores())
        if (sameFileKey(other->m_path) == key)
            other->finishWrites();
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
    auto parsed = readable ? Json::parse(data.constData(), data.constData() + data.size(), nullptr, false)
                           : Json(Json::value_t::discarded);
    if (!parsed.is_discarded() && parsed.is_object()) {
        m_entries.reserve(parsed.size());
        for (auto it = parsed.begin(); it != parsed.end(); ++it)
            m_entries.emplace_back(it.key(), std::make_shared<const Json>(std::move(it.value())));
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

const PreferencesStore::Json* PreferencesStore::find(const QString& key) const {
    const std::string k = key8(key);
    for (const auto& [name, value] : m_entries)
        if (name == k)
            return value.get();
    return nullptr;
}

std::optional<QString> PreferencesStore::getString(const QString& key) const {
    const Json* v = find(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return QString::fromStdString(v->get_ref<const std::string&>());
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const {
    const Json* v = find(key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<int> PreferencesStore::getInt(const QString& key) const {
    const Json* it = find(key);
    if (!it || !it->is_number_integer())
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
    const Json* it = find(key);
    if (!it || !it->is_number_integer())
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
    const Json* it = find(key);
    if (!it || !it->is_array())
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
    auto arr = Json::array();
    for (const auto& s : value)
        arr.push_back(s.toStdString());
    return setValue(key, std::move(arr));
}

namespace {

// The entries with one value set: in its place when the key is there, else at the end.
template <typename Entries, typename Value> void put(Entries& entries, std::string key, Value value) {
    for (auto& entry : entries)
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    entries.emplace_back(std::move(key), std::move(value));
}

} // namespace

bool PreferencesStore::setValue(const QString& key, Json value) {
    Entries next = m_entries;
    put(next, key8(key), std::make_shared<const Json>(std::move(value)));
    return commit(std::move(next), {key});
}

bool PreferencesStore::setStrings(const QList<std::pair<QString, QString>>& values) {
    Entries next = m_entries;
    QStringList keys;
    for (const auto& [key, value] : values) {
        put(next, key8(key), std::make_shared<const Json>(value.toStdString()));
        keys.append(key);
    }
    return commit(std::move(next), keys);
}

bool PreferencesStore::remove(const QString& key) {
    if (!contains(key))
        return true;
    Entries next = m_entries;
    const std::string k = key8(key);
    next.erase(std::remove_if(next.begin(), next.end(), [&k](const auto& entry) { return entry.first == k; }),
               next.end());
    return commit(std::move(next), {key});
}

bool PreferencesStore::removeIf(const std::function<bool(const QString&)>& shouldRemove) {
    Entries next;
    QStringList removed;
    for (const auto& entry : m_entries) {
        const QString k = QString::fromStdString(entry.first);
        if (shouldRemove(k))
            removed.append(k);
        else
            next.push_back(entry);
    }
    if (removed.isEmpty())
        return true;
    return commit(std::move(next), removed);
}

bool PreferencesStore::contains(const QString& key) const {
    return find(key) != nullptr;
}

QStringList PreferencesStore::keys() const {
    QStringList out;
    for (const auto& entry : m_entries)
        out.append(QString::fromStdString(entry.first));
    return out;
}

bool PreferencesStore::commit(Entries next, const QStringList& changedKeys) {
    if (m_readOnly)
        return false;
    // A folder that is not there and cannot be made: writes fail, and this one's caller learns it.
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!m_writesFail && !QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        m_writesFail = true;
    if (m_writesFail) {
        // Writes fail here: this change is written at once, after the write under way, and kept
        // only when it could be.
        if (m_inFlight && m_writer->waitForWrite(kLastWriteWaitMs))
            m_inFlight = false;
        if (m_inFlight)
            return false;
        const QString failure = writeWhole(platform::nativePath(m_path),
                                           platform::nativePath(temporaryCopyName(m_path)), encode(next));
        Q_EMIT written(failure.isEmpty());
        if (!failure.isEmpty()) {
            AppLogger::instance().warn(QStringLiteral("无法写入偏好设置文件: ") + failure, kTag);
            return false;
        }
        m_writesFail = false;
        m_pending = false;
        m_entries = std::move(next);
    } else {
        m_entries = std::move(next);
        scheduleWrite();
    }
    for (const QString& key : changedKeys)
        Q_EMIT changed(key);
    return true;
}

void PreferencesStore::scheduleWrite() {
    const bool waiting = m_pending;
    m_pending = true;
    // Written once the event loop has finished this pass: a burst of changes is one write.
    if (!waiting && !m_inFlight)
        QMetaObject::invokeMethod(this, &PreferencesStore::startWrite, Qt::QueuedConnection);
}

void PreferencesStore::startWrite() {
    if (!m_pending || m_inFlight)
        return;
    m_pending = false;
    m_inFlight = true;
    m_writer->future = QtConcurrent::run(
        m_writer->pool,
        [path = platform::nativePath(m_path), copy = platform::nativePath(temporaryCopyName(m_path)),
         entries = m_entries] { return writeWhole(path, copy, encode(entries)); });
    m_writer->watcher.setFuture(m_writer->future);
}

void PreferencesStore::onWritten(const QString& failure) {
    m_inFlight = false;
    m_writesFail = !failure.isEmpty();
    if (m_writesFail)
        AppLogger::instance().warn(QStringLiteral("无法写入偏好设置文件: ") + failure, kTag);
    Q_EMIT written(failure.isEmpty());
    // What changed while this write ran is the next one.
    if (m_pending)
        startWrite();
    else
        Q_EMIT settled();
}

void PreferencesStore::finishWrites() {
    if (m_inFlight) {
        m_inFlight = false;
        // A disk that does not answer: what is left is not written behind the write under way.
        if (!m_writer->waitForWrite(kLastWriteWaitMs))
            return;
        m_writesFail = !m_writer->future.result().isEmpty();
    }
    if (m_pending && !m_readOnly) {
        m_pending = false;
        const QString failure = writeWhole(
            platform::nativePath(m_path), platform::nativePath(temporaryCopyName(m_path)), encode(m_entries));
        m_writesFail = !failure.isEmpty();
    }
}

QCoro::Task<void> PreferencesStore::settle() {
    const Attempt alive = m_life.token();
    // Looked at again every few milliseconds rather than on a signal, so that a store that goes
    // meanwhile never leaves the wait hanging.
    for (int i = 0; i < 1000000 && alive && isWriting(); ++i) {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(5);
        co_await tick;
    }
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
