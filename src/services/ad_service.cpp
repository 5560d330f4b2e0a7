/*
 * Loads a list of ads from JSON, hands out text ads by page and shows image ads in a dialog with
 * waiting times between them. init() restores the saved state, loads the list and arms the
 * midnight reset. scheduleInterstitial() arms a timer whose end either shows an ad or schedules
 * anew; showRandomImageAd() fetches the picture and opens the dialog, and closing it leads through
 * recordShow() back to scheduling. m_busy marks an armed timer and m_handle an ad being loaded or
 * shown, so that only one is under way. dispose() ends m_life, which coroutines check after
 * waiting before they use members again.
 */
#include "services/ad_service.h"

#include "core/app_logger.h"
#include "core/http_service.h"
#include "core/json_fields.h"
#include "core/preferences_store.h"
#include "platform/clock.h"
#include "services/ad_image_cache.h"
#include "sources/service_files.h"
#include "ui/ui_utils.h"

#include <QFile>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>
#include <vector>

namespace tarnix {

namespace {

const QString kTag = QStringLiteral("AdService");
using Json = nlohmann::ordered_json;

QString toText(const std::string& s) {
    return QString::fromStdString(s);
}

// Every defect in the file ends here as an exception. Nothing in the parser catches it, so one bad
// field rejects the whole file.
[[noreturn]] void unreadable(const QString& what) {
    throw AdConfigError(what.toStdString());
}

// The caller must have checked that it holds an object. A field set to null counts as present and
// fails at the caller's type check instead.
const Json& required(const Json& object, const char* key, const QString& where) {
    const auto it = object.find(key);
    if (it == object.end())
        unreadable(where + QStringLiteral(": \"") + QLatin1String(key) + QStringLiteral("\" is missing"));
    return *it;
}

QString requiredText(const Json& object, const char* key, const QString& where) {
    const Json& v = required(object, key, where);
    if (!v.is_string())
        unreadable(where + QStringLiteral(": \"") + QLatin1String(key) + QStringLiteral("\" is not a text"));
    return toText(v.get<std::string>());
}

std::optional<QString> optionalText(const Json& object, const char* key, const QString& where) {
    const Json* v = jsonField(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        unreadable(where + QStringLiteral(": \"") + QLatin1String(key) +
                   QStringLiteral("\" is neither a text nor null"));
    return toText(v->get<std::string>());
}

// The index is the position in the file, so an error names its place, such as ads[2] for the third
// ad.
AdItem readAd(const Json& value, int index) {
    const QString where = QStringLiteral("ads[%1]").arg(index);
    if (!value.is_object())
        unreadable(where + QStringLiteral(" is not an object"));
    AdItem ad;
    ad.id = requiredText(value, "id", where);
    ad.type = requiredText(value, "type", where);
    const Json& pages = required(value, "pages", where);
    if (!pages.is_array())
        unreadable(where + QStringLiteral(": \"pages\" is not an array"));
    for (const Json& page : pages) {
        if (!page.is_string())
            unreadable(where + QStringLiteral(": \"pages\" holds a value that is not a text"));
        ad.pages.append(toText(page.get<std::string>()));
    }
    // A missing or null content is allowed and leaves all four fields unset.
    const auto content = value.find("content");
    if (content != value.end() && !content->is_null()) {
        if (!content->is_object())
            unreadable(where + QStringLiteral(": \"content\" is not an object"));
        const QString inner = where + QStringLiteral(".content");
        ad.content.text = optionalText(*content, "text", inner);
        ad.content.imageUrl = optionalText(*content, "imageUrl", inner);
        ad.content.url = optionalText(*content, "url", inner);
        ad.content.content = optionalText(*content, "content", inner);
    }
    const Json& priority = required(value, "priority", where);
    if (!priority.is_number_integer())
        unreadable(where + QStringLiteral(": \"priority\" is not an integer"));
    // The parser stores non-negative numbers as unsigned. Those above the signed range are capped,
    // since a plain conversion would turn them negative and sort them to the front.
    ad.priority = priority.is_number_unsigned()
                      ? qint64(std::min<quint64>(priority.get<quint64>(), LLONG_MAX))
                      : priority.get<qint64>();
    const QString until = requiredText(value, "validUntil", where);
    // A time written without an offset is read as local time.
    ad.validUntil = QDateTime::fromString(until, Qt::ISODateWithMs);
    if (!ad.validUntil.isValid())
        unreadable(where + QStringLiteral(": \"validUntil\" is no time: ") + until.left(40));
    return ad;
}

// Carries the parser's result out of the worker thread: either the config is set or the error text
// says why not.
struct ParseOutcome {
    std::optional<AdConfig> config;
    QString error;
};

QDateTime localMidnight(const QDate& date) {
    return QDateTime(date, QTime(0, 0));
}

} // namespace

// One attempt to show an ad, from the pick to the close of its dialog. The closed flag tells a
// coroutine that still waits for the picture to give up; it holds its own reference, so the flag
// stays readable after m_handle is reset.
struct AdService::Handle {
    AdItem ad;
    QTimer* timer = nullptr;
    bool closed = false;
};

AdService::AdService(QObject* parent)
    : AdService(Settings{}, Timings{}, parent) {}

AdService::AdService(Settings settings, Timings timings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_timings(timings)
    , m_interstitialTimer(new QTimer(this))
    , m_saveTimer(new QTimer(this))
    , m_midnightTimer(new QTimer(this))
    , m_random(std::random_device{}()) {
    m_interstitialTimer->setSingleShot(true);
    m_saveTimer->setSingleShot(true);
    m_midnightTimer->setSingleShot(true);
    connect(m_interstitialTimer, &QTimer::timeout, this, [this] {
        // Must come first, because scheduleInterstitial() returns at once while m_busy is set.
        m_busy = false;
        QPointer<QWidget> context = m_context;
        if (m_life.hasEnded() || !context || !UIUtils::isMounted(context))
            return;
        // False after a cool-down: the wait is over, but no ad is shown yet. Scheduling again then
        // arms the first delay, which ends in showing.
        if (m_interstitialThenShow)
            showRandomImageAd(context);
        else
            scheduleInterstitial(context);
    });
    connect(m_saveTimer, &QTimer::timeout, this, [this] {
        // Pruning first keeps times from before today out of the entry written under today's key.
        pruneHistory();
        Json object = Json::object();
        for (auto it = m_showHistory.cbegin(); it != m_showHistory.cend(); ++it) {
            Json times = Json::array();
            for (const QDateTime& t : it.value())
                times.push_back(t.toLocalTime().toString(Qt::ISODateWithMs).toStdString());
            object[it.key().toStdString()] = std::move(times);
        }
        const QString key = QLatin1String(kHistoryKeyPrefix) + dateKey(now().date());
        if (!store().setString(key, QString::fromStdString(object.dump())))
            AppLogger::instance().error(QStringLiteral("保存显示历史失败"), kTag);
    });
    connect(m_midnightTimer, &QTimer::timeout, this, [this] { onMidnight(); });
}

AdService::~AdService() {
    if (m_handle)
        closeHandle(m_handle);
}

// Like the three getters below, prefers the object given in the settings and falls back to the
// shared one when that is null.
PreferencesStore& AdService::store() const {
    return m_settings.store ? *m_settings.store : PreferencesStore::instance();
}

HttpService& AdService::http() const {
    return m_settings.http ? *m_settings.http : HttpService::instance();
}

const platform::Clock& AdService::clock() const {
    return m_settings.clock ? *m_settings.clock : platform::defaultClock();
}

AdImageCache& AdService::images() const {
    return m_settings.images ? *m_settings.images : AdImageCache::instance();
}

QDateTime AdService::now() const {
    return clock().now().toLocalTime();
}

// Turns a span of clock time into timer time and keeps it within what QTimer takes. With a scale
// of 0.01, 90000 ms become 900; negative spans become 0.
int AdService::timerMs(qint64 clockMs) const {
    const double scaled = std::max<double>(0.0, double(clockMs) * m_timings.timerScale);
    return int(std::min<double>(std::llround(scaled), INT_MAX));
}

// ---- files

QString AdService::dateKey(const QDate& date) {
    // Month and day are not padded: 9 March ends in 3-9, not 03-09. Saving and loading the history
    // both build their key here, so another format would no longer find what is stored.
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(date.month()).arg(date.day());
}

QString AdService::baseAdUrl() const {
    return serviceFileUrl(QString::fromLatin1(kAdPath), m_settings.baseUrl);
}

// Puts a language code before the file ending. From ads.json, zh_CN keeps ads.json, zh_TW gets
// ads-tw.json, and en_US and en_GB both get ads-en.json, because elsewhere only the language
// counts.
QString AdService::adConfigUrl(const LocaleId& locale, const QString& baseAdUrl) {
    QString code;
    if (locale.language == QLatin1String("zh") && locale.country == QLatin1String("CN"))
        return baseAdUrl;
    if (locale.language == QLatin1String("zh") && locale.country == QLatin1String("TW"))
        code = QStringLiteral("tw");
    else
        code = locale.language;
    const qsizetype dot = baseAdUrl.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return baseAdUrl + QLatin1Char('-') + code;
    return baseAdUrl.left(dot) + QLatin1Char('-') + code + baseAdUrl.mid(dot);
}

QString AdService::adConfigUrl(const LocaleId& locale) const {
    return adConfigUrl(locale, baseAdUrl());
}

// Lists the addresses from most to least wanted, without repeats: zh_CN gives one, en_US two
// (English, base) and de_DE three (German, English, base).
QStringList AdService::candidateUrls() const {
    const QString base = baseAdUrl();
    const QString current = adConfigUrl(m_locale);
    const QString english = adConfigUrl(LocaleId(QStringLiteral("en"), QStringLiteral("US")));
    if (current == base)
        return {base};
    if (current == english)
        return {english, base};
    return {current, english, base};
}

QString AdService::addHourBucket(const QString& url, const QDateTime& now) {
    if (!url.startsWith(QLatin1String("http")))
        return url;
    return addTimeBucketQuery(url, now, TimeBucket::Hour);
}

// Each failure, including an exception from the request, becomes an empty result, so one
// unreachable candidate does not end the whole load.
QCoro::Task<std::optional<QString>> AdService::fetchConfigText(QString url) {
    if (url.startsWith(QLatin1String("assets/"))) {
        QFile file(QLatin1String(":/") + url);
        if (!file.open(QIODevice::ReadOnly))
            co_return std::nullopt;
        co_return QString::fromUtf8(file.readAll());
    }
    HttpService& service = http();
    const Timings timings = m_timings;
    auto fetching = service.getString(addHourBucket(url, now()), timings.fetchTimeout, timings.fetchAttempts,
                                      timings.fetchRetryDelayMs);
    try {
        std::optional<QString> text = co_await std::move(fetching);
        co_return text;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Uses nothing but its arguments, which lets loadConfig() run it on a worker thread. Throws
// AdConfigError for a file it cannot accept.
AdConfig AdService::parseConfig(const QString& text, const QDateTime& now) {
    Json root;
    try {
        root = Json::parse(text.toStdString());
    } catch (const Json::exception& e) {
        throw AdConfigError(std::string("not JSON: ") + e.what());
    }
    if (!root.is_object())
        unreadable(QStringLiteral("the file is not an object"));
    (void)requiredText(root, "version", QStringLiteral("root"));
    const Json& enabled = required(root, "enabled", QStringLiteral("root"));
    if (!enabled.is_boolean())
        unreadable(QStringLiteral("root: \"enabled\" is not a bool"));
    const Json& ads = required(root, "ads", QStringLiteral("root"));
    if (!ads.is_array())
        unreadable(QStringLiteral("root: \"ads\" is not an array"));
    AdConfig config;
    config.enabled = enabled.get<bool>();
    int index = 0;
    for (const Json& value : ads) {
        // The index also counts expired ads, so that error messages match the file. An ad whose
        // validUntil equals now is already dropped.
        AdItem ad = readAd(value, index++);
        if (now < ad.validUntil)
            config.ads.append(std::move(ad));
    }
    return config;
}

// Replaces the list and all that is derived from it. The cached position lists must go as well, or
// adsForPosition() would keep returning old ads. The signal comes last so that listeners find the
// new state.
void AdService::putConfig(QList<AdItem> ads) {
    m_ads = std::move(ads);
    m_adsByPosition.clear();
    for (const AdItem& ad : std::as_const(m_ads))
        for (const QString& page : ad.pages)
            m_adsByPosition[page].append(ad);
    m_positionCache.reset();
    Q_EMIT changed();
}

QCoro::Task<void> AdService::loadConfig() {
    if (m_life.hasEnded())
        co_return;
    const QDateTime started = now();
    if (m_lastFetch && m_lastFetch->msecsTo(started) < m_timings.refetchAfterMs)
        co_return;
    if (m_settings.baseUrl.trimmed().isEmpty()) {
        // A build without a service has no ads; asking for relative files would only fail.
        AppLogger::instance().info(QStringLiteral("未配置服务地址，跳过广告配置"), kTag);
        co_return;
    }
    // Tested again after the waits below, before a result reaches the members, so that a cancelled
    // load changes nothing.
    const Attempt load = m_load.begin();
    const QStringList candidates = candidateUrls();
    // All candidates at once; the body is chosen in candidate order, not in order of arrival.
    std::vector<QCoro::Task<std::optional<QString>>> fetches;
    fetches.reserve(candidates.size());
    // A task starts running when it is created, so this loop sends all requests. The next loop
    // only collects them, and the total wait is about that of the slowest.
    for (const QString& url : candidates)
        fetches.push_back(fetchConfigText(url));
    QList<std::optional<QString>> bodies;
    for (auto& fetch : fetches) {
        std::optional<QString> body = co_await std::move(fetch);
        bodies.append(std::move(body));
    }
    if (!load)
        co_return;
    // The first candidate with a body decides. If that body cannot be parsed, no later candidate
    // is tried.
    const auto chosen =
        std::find_if(bodies.cbegin(), bodies.cend(), [](const auto& b) { return b.has_value(); });
    if (chosen == bodies.cend()) {
        AppLogger::instance().warn(QStringLiteral("广告配置获取失败"), kTag);
        m_ads.clear();
        m_positionCache.reset();
        Q_EMIT changed();
        co_return;
    }
    const QString body = **chosen;
    const QDateTime parseTime = now();
    // The worker gets copies of the text and the time and does not touch the service. Exceptions
    // are turned into text there, so the future always delivers an outcome.
    QFuture<ParseOutcome> parsing = QtConcurrent::run([body, parseTime] {
        ParseOutcome out;
        try {
            out.config = parseConfig(body, parseTime);
        } catch (const std::exception& e) {
            out.error = QString::fromStdString(e.what());
        }
        return out;
    });
    const ParseOutcome outcome = co_await parsing;
    if (!load)
        co_return;
    if (!outcome.config) {
        AppLogger::instance().error(QStringLiteral("解析广告配置失败"), kTag, outcome.error);
        m_ads.clear();
        m_adsByPosition.clear();
        m_positionCache.reset();
        Q_EMIT changed();
        co_return;
    }
    // Stamped only once a file has been parsed. After a failure the old stamp stays, so the next
    // call may fetch again at once.
    m_lastFetch = now();
    // A disabled config is a successful answer with no ads: the list is emptied, and it is not
    // asked for again before the interval is over.
    putConfig(outcome.config->enabled ? outcome.config->ads : QList<AdItem>());
    AppLogger::instance().info(QStringLiteral("广告配置已加载: %1 条").arg(m_ads.size()), kTag);
}

// ---- positions

QList<AdItem> AdService::adsForPosition(const QString& position, std::optional<int> limit) {
    // The limit is part of the key because it changes the result: "home-text-2" and
    // "home-text-no_limit" are separate entries.
    const QString key =
        position + QStringLiteral("-text-") + (limit ? QString::number(*limit) : QStringLiteral("no_limit"));
    if (!m_positionCache)
        m_positionCache.emplace();
    // A random choice is cached too, so a page keeps its ads when it asks again, until the cache
    // is reset.
    if (const auto it = m_positionCache->constFind(key); it != m_positionCache->constEnd())
        return *it;
    QList<AdItem> list = m_adsByPosition.value(position);
    // Lower numbers come first; ads of equal priority keep the order of the file.
    std::stable_sort(list.begin(), list.end(),
                     [](const AdItem& a, const AdItem& b) { return a.priority < b.priority; });
    list.removeIf([](const AdItem& ad) {
        return isSdkAdType(ad.type) || ad.type != QLatin1String("text") || !hasShowableContent(ad);
    });
    // With fewer places than ads, chance decides and not priority: a limit of 2 out of 5 draws two
    // of the five in random order. A negative limit gives an empty list, and one of 5 or more the
    // full sorted list.
    if (limit && *limit < list.size()) {
        QList<AdItem> shuffled = list;
        std::shuffle(shuffled.begin(), shuffled.end(), m_random);
        list = shuffled.mid(0, std::max(0, *limit));
    }
    m_positionCache->insert(key, list);
    return list;
}

// Image ads that have not yet reached today's maximum of closes. An ad without a count reads as 0.
QList<AdItem> AdService::eligibleInterstitialAds() const {
    QList<AdItem> out;
    for (const AdItem& ad : m_ads)
        if (ad.type == QLatin1String("image") && m_showsToday.value(ad.id) < m_timings.maxClosesPerDay)
            out.append(ad);
    return out;
}

// Stamping the fetch time keeps loadConfig() from replacing these ads before the refetch interval
// has passed.
void AdService::applyAds(QList<AdItem> ads) {
    m_lastFetch = now();
    putConfig(std::move(ads));
}

// ---- interstitials

bool AdService::hasOpenHandle() const {
    return m_handle && !m_handle->closed;
}

// May be called repeatedly for one handle. It leaves m_handle alone, so callers reset that
// themselves. The timer is deleted later, not at once, because this also runs from that timer's
// own timeout.
void AdService::closeHandle(const std::shared_ptr<Handle>& handle) {
    if (!handle)
        return;
    handle->closed = true;
    if (handle->timer) {
        handle->timer->stop();
        handle->timer->deleteLater();
        handle->timer = nullptr;
    }
}

// The caller must have set m_busy, which then stays set until the timer fires or dispose() runs.
// The stored delay is clock time, before scaling.
void AdService::armInterstitial(qint64 clockMs, bool thenShow) {
    m_interstitialThenShow = thenShow;
    m_interstitialDelayMs = clockMs;
    m_interstitialTimer->start(timerMs(clockMs));
}

void AdService::scheduleInterstitial(QWidget* context) {
    if (m_life.hasEnded() || !UIUtils::isMounted(context) || eligibleInterstitialAds().isEmpty() || m_busy)
        return;
    m_busy = true;
    m_interstitialTimer->stop();
    m_context = context;
    // An ad is already loading or on screen. No timer is armed for it, so m_busy has to be
    // released; the close of the dialog schedules the next one.
    if (hasOpenHandle()) {
        m_busy = false;
        return;
    }
    if (m_lastShown) {
        const qint64 since = m_lastShown->msecsTo(now());
        // With a cool-down of 60 s and a close 20 s ago, 40 s remain. A close 30 s in the future
        // would give 90 s and is cut to 60 s.
        if (since < m_timings.cooldownMs) {
            // A close stamped in the future (the clock went back) waits one cool-down, not longer.
            armInterstitial(std::min(m_timings.cooldownMs, m_timings.cooldownMs - since), false);
            return;
        }
    }
    // No close on record or the cool-down is over: wait the first delay and then show.
    armInterstitial(m_timings.firstDelayMs, true);
}

QCoro::Task<void> AdService::showRandomImageAd(QWidget* context) {
    QPointer<QWidget> ctx(context);
    const Attempt alive = m_life.token();
    if (!alive || !UIUtils::isMounted(ctx))
        co_return;
    const QList<AdItem> eligible = eligibleInterstitialAds();
    if (eligible.isEmpty())
        co_return;
    // Both bounds are included, hence size - 1.
    std::uniform_int_distribution<qsizetype> pick(0, eligible.size() - 1);
    // A copy, because a reload may replace m_ads while this coroutine waits.
    const AdItem ad = eligible.at(pick(m_random));

    auto handle = std::make_shared<Handle>();
    handle->ad = ad;
    handle->timer = new QTimer(this);
    handle->timer->setSingleShot(true);
    // The timer must not keep the handle alive, so its callback holds only a weak reference.
    std::weak_ptr<Handle> weak = handle;
    connect(handle->timer, &QTimer::timeout, this, [this, weak] {
        const auto h = weak.lock();
        if (!h || h->closed)
            return;
        if (m_handle && m_handle->ad.id == h->ad.id)
            m_handle.reset();
        closeHandle(h);
    });
    // Set before the picture is fetched, so that scheduleInterstitial() already sees an open
    // handle. The timer limits this phase: when it fires, the handle is closed and the check after
    // the wait gives up.
    m_handle = handle;
    handle->timer->start(timerMs(m_timings.handleLifetimeMs));

    const QString url = ad.content.imageUrl.value_or(QString());
    auto preloading = images().preload(url, ctx);
    const bool ready = co_await std::move(preloading);
    // Comes before any use of members, since the service may have been disposed of during the
    // wait.
    if (!alive)
        co_return;
    if (!ready || handle->closed || !UIUtils::isMounted(ctx)) {
        closeHandle(handle);
        if (m_handle == handle)
            m_handle.reset();
        co_return;
    }
    // From here the handle lives as long as the dialog: it closes at recordShow, so that no second
    // dialog can open over this one while it is still on screen.
    handle->timer->stop();

    // The close action is needed to construct the dialog, so it cannot know the dialog yet. It
    // reads this shared pointer, which is filled right after construction and turns null once the
    // dialog is deleted.
    auto dialogRef = std::make_shared<QPointer<ImageAdDialog>>();
    const QString adId = ad.id;
    auto closeAction = [this, alive, ctx, dialogRef, adId] {
        // Only this dialog's own layer is closed, whatever lies above it.
        if (*dialogRef)
            UIUtils::closeDialog(dialogRef->data());
        // After dispose() the dialog still closes, but the close is neither counted nor followed
        // by another ad.
        if (alive)
            recordShow(adId, ctx);
    };
    auto* dialog = new ImageAdDialog(ad, closeAction, images().image(url), m_timings.dialog);
    *dialogRef = dialog;
    auto showing = UIUtils::showDialog(ctx, dialog,
                                       {.barrierDismissible = false,
                                        .backDismissible = false,
                                        .name = QStringLiteral("imageAdDialog"),
                                        .transparentBarrier = true,
                                        .fillWindow = true});
    // The dialog did not come up. The handle has to be released here, because its timer is stopped
    // and an open handle would hold back later scheduling.
    if (!*dialogRef || !dialog->isVisible()) {
        AppLogger::instance().error(QStringLiteral("展示图片广告Dialog失败"), kTag);
        closeHandle(handle);
        if (m_handle == handle)
            m_handle.reset();
        co_return;
    }
    AppLogger::instance().info(QStringLiteral("展示图片广告: ") + adId, kTag);
    Q_EMIT interstitialShown(adId);
    // Nothing is recorded after this wait; the close action has already done so.
    const QVariant closedWith = co_await std::move(showing);
    Q_UNUSED(closedWith)
}

// Counts a closed ad and starts the next round. The close time must be set and the handle released
// before scheduling: otherwise the cool-down would be missed, or the open handle would make
// scheduleInterstitial() return without a timer.
void AdService::recordShow(const QString& adId, QWidget* context) {
    if (m_life.hasEnded())
        return;
    QPointer<QWidget> ctx(context);
    const QDateTime t = now();
    m_showHistory[adId].append(t);
    m_showsToday[adId] = m_showsToday.value(adId) + 1;
    saveShowHistory();
    m_lastShown = t;
    saveCooldown();
    if (m_handle) {
        closeHandle(m_handle);
        m_handle.reset();
    }
    if (ctx && UIUtils::isMounted(ctx))
        scheduleInterstitial(ctx);
}

// ---- persistence

void AdService::saveShowHistory() {
    // Starting a running timer restarts it, so several changes within the delay end in a single
    // write.
    m_saveTimer->start(timerMs(m_timings.historySaveDelayMs));
}

void AdService::pruneHistory() {
    const QDateTime midnight = localMidnight(now().date());
    for (auto it = m_showHistory.begin(); it != m_showHistory.end();) {
        it->removeIf([&](const QDateTime& t) { return t < midnight; });
        // Ads without times left disappear altogether. erase() already returns the next position,
        // so only the other branch advances.
        if (it->isEmpty())
            it = m_showHistory.erase(it);
        else
            ++it;
    }
}

// Written at once, unlike the history, so that a restart soon after a close still finds the
// cool-down.
void AdService::saveCooldown() {
    if (!m_lastShown)
        return;
    if (!store().setString(QLatin1String(kLastCloseKey),
                           m_lastShown->toLocalTime().toString(Qt::ISODateWithMs)))
        AppLogger::instance().error(QStringLiteral("保存全局冷却时间失败"), kTag);
}

// Restores the last close and today's history. The two are separate: a broken history is logged,
// but the close time read before it stays in force.
void AdService::loadPersistedState() {
    try {
        if (const auto text = store().getString(QLatin1String(kLastCloseKey))) {
            const QDateTime t = QDateTime::fromString(*text, Qt::ISODateWithMs);
            // A stored text that is not a time counts as no close at all.
            m_lastShown = t.isValid() ? std::optional<QDateTime>(t) : std::nullopt;
        }
        const QString key = QLatin1String(kHistoryKeyPrefix) + dateKey(now().date());
        const auto stored = store().getString(key);
        // Normal when no ad has been closed today, as the key changes with the date.
        if (!stored)
            return;
        const Json root = Json::parse(stored->toStdString());
        if (!root.is_object())
            throw std::runtime_error("the history is not an object");
        // Filled aside and moved in only when complete, so a defect halfway through leaves the
        // members as they were. A value of the wrong type rejects the history, while a text that
        // is no time is just skipped.
        QHash<QString, QList<QDateTime>> history;
        for (auto it = root.begin(); it != root.end(); ++it) {
            if (!it->is_array())
                throw std::runtime_error("a history entry is not an array");
            QList<QDateTime>& times = history[toText(it.key())];
            for (const Json& t : *it) {
                if (!t.is_string())
                    throw std::runtime_error("a history time is not a text");
                const QDateTime parsed =
                    QDateTime::fromString(toText(t.get<std::string>()), Qt::ISODateWithMs);
                if (parsed.isValid())
                    times.append(parsed);
            }
        }
        m_showHistory = std::move(history);
        recountShowsToday();
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("加载持久化广告状态失败"), kTag,
                                    QString::fromStdString(e.what()));
    }
}

// Rebuilds the daily counts from the history. Times are compared by local date, the same day that
// the key and the midnight reset use.
void AdService::recountShowsToday() {
    const QDate today = now().date();
    m_showsToday.clear();
    for (auto it = m_showHistory.cbegin(); it != m_showHistory.cend(); ++it) {
        const auto count = std::count_if(it->cbegin(), it->cend(),
                                         [&](const QDateTime& t) { return t.toLocalTime().date() == today; });
        if (count > 0)
            m_showsToday.insert(it.key(), int(count));
    }
}

void AdService::scheduleMidnightReset() {
    // Goes by calendar day instead of adding 24 hours, which would miss midnight when the clocks
    // change.
    armMidnight(localMidnight(now().date().addDays(1)));
}

// The target is kept because onMidnight() works out the following one from it. One that has
// already passed fires at once.
void AdService::armMidnight(const QDateTime& target) {
    m_midnightTimer->stop();
    m_midnightTarget = target;
    const qint64 delay = std::max<qint64>(0, now().msecsTo(target));
    m_midnightDelayMs = delay;
    m_midnightTimer->start(timerMs(delay));
}

void AdService::onMidnight() {
    if (m_life.hasEnded())
        return;
    m_showHistory.clear();
    m_showsToday.clear();
    saveShowHistory();
    // The following midnight, never the one just passed again, even when the timer ran early.
    const QDateTime next = std::max(localMidnight(now().date().addDays(1)), m_midnightTarget.addDays(1));
    // If the timer for Tuesday 0:00 fires on Monday at 23:59:58, the next calendar midnight is
    // Tuesday again, and target plus one day gives Wednesday. If it fires late, on Thursday, the
    // calendar gives Friday, which is later and wins.
    armMidnight(next);
}

// The locale is set first because it selects the files to load. The saved state is read before the
// wait, so the cool-down and daily counts already apply while the list is loading.
QCoro::Task<void> AdService::init(std::optional<LocaleId> locale) {
    if (locale && !locale->isEmpty())
        m_locale = *locale;
    const Attempt alive = m_life.token();
    loadPersistedState();
    auto loading = loadConfig();
    co_await std::move(loading);
    // Without this check a service disposed of during the load would arm its midnight timer again.
    if (!alive)
        co_return;
    scheduleMidnightReset();
}

QCoro::Task<void> AdService::setLocale(LocaleId locale) {
    if (locale.language == m_locale.language && locale.country == m_locale.country)
        co_return;
    const QString before = adConfigUrl(m_locale);
    const QString after = adConfigUrl(locale);
    m_locale = std::move(locale);
    // Both locales may share a file, as en_US and en_GB do; then the list in memory stays.
    if (before == after)
        co_return;
    // Forgets the last fetch, since loadConfig() would otherwise return early within the refetch
    // interval.
    m_lastFetch.reset();
    auto loading = loadConfig();
    co_await std::move(loading);
}

// Ends m_life before anything else, so that callbacks and coroutines still under way find it
// ended. Pending history is not written, because its timer is stopped here.
void AdService::dispose() {
    m_life.end();
    m_load.cancel();
    m_interstitialTimer->stop();
    m_saveTimer->stop();
    m_midnightTimer->stop();
    if (m_handle) {
        closeHandle(m_handle);
        m_handle.reset();
    }
    m_busy = false;
    m_context = nullptr;
    // This is the shared cache unless the settings brought their own.
    images().clear();
}

} // namespace tarnix
