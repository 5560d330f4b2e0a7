/*
 * Loads the policy document of one type for the interface language and publishes loading, result
 * or error through changed(). loadPolicy first tries the cache, then a read already running under
 * the same key, and only then starts its own. The read itself runs in static coroutines that hold
 * a PolicySharedLoad and never touch a page, so it can outlive the page that began it. Each page
 * waits on that object, copies the document or rethrows the error, and checks its lifetime token
 * before writing to its own members.
 */
#include "pages/policy_page_state.h"

#include "core/app_localizations.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "core/tagged_log.h"
#include "platform/clock.h"
#include "sources/service_files.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>

#include <qcoro/qcorosignal.h>

#include <chrono>

namespace tarnix {

// One read in flight that several pages may wait for: the runner fills it, then says so.
class PolicySharedLoad : public QObject {
    Q_OBJECT
public:
    bool finished = false;
    std::optional<PolicyDocument> document;
    std::exception_ptr error;

    // The flag is set before the signal goes out, because awaitShared decides by it whether a
    // signal is still to come.
    void finish() {
        finished = true;
        Q_EMIT done();
    }
Q_SIGNALS:
    void done();
};

namespace {

const TaggedLog kLog(QStringLiteral("PolicyPage"));

constexpr auto kWebTimeout = std::chrono::seconds(8);
constexpr int kWebAttempts = 2;
constexpr int kWebRetryDelayMs = 1000;

// Entries are not removed when they age: loadPolicy checks validity as it reads, and the next
// successful load overwrites the entry under the same key.
QHash<QString, PolicyCacheEntry>& documentCache() {
    static QHash<QString, PolicyCacheEntry> cache;
    return cache;
}

QHash<QString, std::shared_ptr<PolicySharedLoad>>& pendingLoads() {
    static QHash<QString, std::shared_ptr<PolicySharedLoad>> loads;
    return loads;
}

// Removes a finished load's entry unless a forced load has taken the key over meanwhile.
void releasePending(const QString& cacheKey, const std::shared_ptr<PolicySharedLoad>& load) {
    auto it = pendingLoads().find(cacheKey);
    if (it != pendingLoads().end() && it.value() == load)
        pendingLoads().erase(it);
}

const platform::Clock& clockOf(const PolicyPageState::Sources& sources) {
    return sources.clock ? *sources.clock : platform::defaultClock();
}

} // namespace

PolicyPageState::PolicyPageState(PolicyType type, Sources sources, QObject* parent)
    : QObject(parent)
    , m_type(type)
    , m_sources(std::move(sources)) {}

PolicyPageState::~PolicyPageState() = default;

void PolicyPageState::initState() {
    loadPolicy(false);
}

std::optional<QByteArray> readPolicyResource(const QString& path) {
    QFile file(QStringLiteral(":/") + path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

QString PolicyPageState::addHourBucketQuery(const QString& address, const QDateTime& now) {
    if (!address.startsWith(QLatin1String("http://")) && !address.startsWith(QLatin1String("https://")))
        return address;
    const QString stamped = addTimeBucketQuery(address, now, TimeBucket::Hour);
    // An address that comes back unchanged counts as a failed stamp. It is only logged, and the
    // load goes on with the plain address.
    if (stamped == address)
        kLog.warn(QStringLiteral("添加时间戳失败，使用原URL: ") + HttpService::urlForLog(QUrl(address)));
    return stamped;
}

// The parameters are taken by value because the coroutine frame must still hold them after the web
// request suspends it.
QCoro::Task<PolicyDocument> PolicyPageState::fetchPolicy(PolicyType type, QString localeKey,
                                                         Sources sources) {
    const QString source = sources.sourceOf ? sources.sourceOf(type) : policyAssetPath(type);
    const QString failed = AppLocalizations::current().loadFailed();
    QByteArray bytes;
    // The prefix picks the reader. An asset is read without suspending, so a whole load may finish
    // inside the call that starts it.
    if (source.startsWith(QLatin1String("assets/"))) {
        const auto read = sources.readAsset ? sources.readAsset(source) : readPolicyResource(source);
        if (!read)
            throw PolicyLoadException(failed, PolicyErrorKind::Unknown);
        bytes = *read;
    } else {
        const QString address = addHourBucketQuery(source, clockOf(sources).now());
        kLog.info(QStringLiteral("加载政策: ") + HttpService::urlForLog(QUrl(address)));
        std::optional<QString> body;
        // Without an HTTP service the body stays empty and the load ends below as a network error,
        // the same as a request that brought nothing.
        if (sources.http)
            body = co_await sources.http->getString(address, kWebTimeout, kWebAttempts, kWebRetryDelayMs);
        if (!body)
            throw PolicyLoadException(failed, PolicyErrorKind::Network);
        bytes = body->toUtf8();
    }

    QJsonParseError parseError{};
    const QJsonDocument json = QJsonDocument::fromJson(bytes, &parseError);
    // Valid JSON is not enough: a document whose root is an array, such as [], is refused as a
    // parse error too.
    if (parseError.error != QJsonParseError::NoError || !json.isObject())
        throw PolicyLoadException(failed, PolicyErrorKind::Parse);
    co_return PolicyDocument::fromJson(json.object(), localeKey, type);
}

// Every exception is stored in the load and none leaves this coroutine, since loadPolicy drops the
// returned task and would not see it. The waiters get the error from awaitShared instead.
QCoro::Task<> PolicyPageState::runSharedLoad(std::shared_ptr<PolicySharedLoad> load, PolicyType type,
                                             QString localeKey, QString cacheKey, Sources sources) {
    try {
        PolicyDocument doc = co_await fetchPolicy(type, localeKey, sources);
        // The cache is filled even when every page that asked has gone meanwhile.
        documentCache().insert(cacheKey, PolicyCacheEntry{doc, clockOf(sources).now(), localeKey, type});
        kLog.info(QStringLiteral("政策加载成功并已缓存: ") + cacheKey);
        load->document = std::move(doc);
    } catch (...) {
        load->error = std::current_exception();
    }
    // The key is freed before the waiters wake, so a page that resumes and looks in the table does
    // not find a load that is already over.
    releasePending(cacheKey, load);
    load->finish();
}

QCoro::Task<PolicyDocument> PolicyPageState::awaitShared(std::shared_ptr<PolicySharedLoad> load) {
    // A load that finished before anyone waited has already sent done(). Waiting for the signal
    // then would never end.
    if (!load->finished)
        co_await qCoro(load.get(), &PolicySharedLoad::done);
    if (load->error)
        std::rethrow_exception(load->error);
    // A copy per waiter: each page keeps its own document.
    PolicyDocument copy = *load->document;
    co_return copy;
}

QCoro::Task<> PolicyPageState::loadPolicy(bool forceRefresh) {
    // The token is taken before the first suspension. After each co_await it tells whether this
    // object may still be touched.
    const Attempt alive = m_life.token();
    m_loading = true;
    m_errorMessage.reset();
    m_errorType.reset();
    Q_EMIT changed();

    try {
        const QString localeKey = currentLocaleKey();
        const QString cacheKey = policyCacheKey(m_type, localeKey);

        if (!forceRefresh) {
            const auto cached = documentCache().constFind(cacheKey);
            if (cached != documentCache().cend() && cached->isValid(localeKey, m_type, now())) {
                kLog.info(QStringLiteral("使用缓存的政策数据: ") + cacheKey);
                showDocument(cached->document);
                co_return;
            }
            // value() returns a copy of the shared pointer, so the load stays alive here even
            // after its table entry is removed.
            if (const auto shared = pendingLoads().value(cacheKey)) {
                kLog.info(QStringLiteral("复用进行中的请求: ") + cacheKey);
                std::optional<PolicyDocument> doc;
                try {
                    doc = co_await awaitShared(shared);
                } catch (...) {
                    // The shared load failed: this page starts its own below.
                    releasePending(cacheKey, shared);
                }
                if (!alive)
                    co_return;
                if (doc) {
                    showDocument(std::move(*doc));
                    co_return;
                }
            }
        }

        auto load = std::make_shared<PolicySharedLoad>();
        // The entry goes in before the run starts, because an asset load can finish and release
        // its key inside that call; inserted afterwards, it would stay in the table. A forced load
        // replaces an older entry here, and the older load then leaves the new one alone when it
        // ends.
        pendingLoads().insert(cacheKey, load);
        runSharedLoad(load, m_type, localeKey, cacheKey, m_sources);
        PolicyDocument doc = co_await awaitShared(load);
        if (!alive)
            co_return;
        showDocument(std::move(doc));
    } catch (...) {
        if (alive)
            showError(std::current_exception());
    }
}

QString PolicyPageState::currentLocaleKey() const {
    return policyLocaleKey(m_sources.locale ? m_sources.locale() : AppLocalizations::current().localeId());
}

QDateTime PolicyPageState::now() const {
    return clockOf(m_sources).now();
}

// A document is replaced only by a newer one. A failed reload leaves the previous document in
// place next to the error.
void PolicyPageState::showDocument(PolicyDocument document) {
    m_document = std::move(document);
    m_loading = false;
    Q_EMIT changed();
}

// The stored exception is thrown again so that its type picks the message. Only
// PolicyLoadException brings its own text and kind; anything else shows the general text, with
// details in the log where there are any.
void PolicyPageState::showError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PolicyLoadException& e) {
        kLog.error(QStringLiteral("加载政策失败"), e.message());
        m_errorMessage = e.message();
        m_errorType = e.kind();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("加载政策失败"), errorText(e));
        m_errorMessage = AppLocalizations::current().loadFailed();
        m_errorType = PolicyErrorKind::Unknown;
    } catch (...) {
        kLog.error(QStringLiteral("加载政策失败"));
        m_errorMessage = AppLocalizations::current().loadFailed();
        m_errorType = PolicyErrorKind::Unknown;
    }
    m_loading = false;
    Q_EMIT changed();
}

// A load still running keeps its own reference and puts its document in the cache when it
// succeeds, even after this call.
void PolicyPageState::resetSharedTables() {
    documentCache().clear();
    pendingLoads().clear();
}

// Tells only that an entry exists, not that loadPolicy would still accept it.
bool PolicyPageState::hasCachedDocument(const QString& cacheKey) {
    return documentCache().contains(cacheKey);
}

bool PolicyPageState::hasPendingLoad(const QString& cacheKey) {
    return pendingLoads().contains(cacheKey);
}

} // namespace tarnix

#include "policy_page_state.moc"
