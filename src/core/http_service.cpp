/*
 * Runs HTTP requests as coroutines, most of them on one shared client with a connection queue per
 * host. String and byte requests go through withRetry(), which repeats perform(); downloads and
 * the proxied check call perform() once. perform() takes a connection slot, sends the request,
 * lets a ReplyWatch collect the body and apply the bounds, gives the slot back and reduces the
 * reply to an Outcome. A cancel token can cut short the queueing, the transfer or the pause
 * between attempts. Flows resumed after a wait check the service's lifetime token before they
 * touch its members again.
 */
#include "core/http_service.h"

#include "core/app_logger.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <algorithm>
#include <qcoro/qcorosignal.h>

// The build's settings header comes with the frame's build set-up; until then the public default.
#if __has_include("build_settings.h")
#include "build_settings.h"
// Defined only when the settings header was found; defaultCheckUrl() uses it to choose between the
// build's address and the fallback.
#define TARNIX_HAVE_BUILD_SETTINGS 1
#endif

namespace tarnix {

namespace {
const QString kTag = QStringLiteral("HttpService");
constexpr qint64 kReadBufferBytes = 1024 * 1024;
// Qt's client opens at most this many connections to one host and queues the rest.
constexpr int kConnectionsPerHost = 6;

// Key of the per-host queue. Scheme and host are lowercased and a missing port is filled in, so an
// https address without a port and the same one with port 443 share one queue. Another scheme or
// port on the same host gets a queue of its own.
QString originOf(const QUrl& url) {
    return url.scheme().toLower() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') +
           QString::number(
               url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80));
}

bool is2xx(int status) {
    return status >= 200 && status <= 299;
}

// Why a ReplyWatch aborted its reply. None means the watch did not stop it, so the reply's own
// error and status decide the outcome.
enum class StopReason {
    None,
    ConnectTimeout,
    ReceiveTimeout,
    TotalTimeout,
    TooLarge,
    WriteFailed,
    Cancelled
};

// The receive bound limits the silence between two signs of progress and is restarted by each; the
// total bound runs from the start of the watch and is not extended.
struct ReplyBounds {
    std::chrono::milliseconds connect{};
    std::chrono::milliseconds receive{};
    std::chrono::milliseconds total{};
};

// Watches one reply from the moment it is handed to the client (with a connection free for it):
// enforces the connect, receive and total bounds and the size bound, and records why the reply was
// stopped. A child of the reply, so nothing outlives it.
class ReplyWatch : public QObject {
public:
    // The sink is borrowed and must stay alive while the reply can still deliver data. With a null
    // sink the body is collected in memory instead.
    ReplyWatch(QNetworkReply* reply, ReplyBounds bounds, qint64 maxBytes, QSaveFile* sink,
               HttpProgress progress)
        : QObject(reply)
        , m_reply(reply)
        , m_maxBytes(maxBytes)
        , m_sink(sink)
        , m_progress(std::move(progress)) {
        for (QTimer* timer : {&m_connect, &m_receive, &m_whole})
            timer->setSingleShot(true);
        // Only the interval is set here; connected() starts this timer. Later start() calls
        // without an argument reuse the interval and begin the count again.
        m_receive.setInterval(bounds.receive);
        connect(&m_connect, &QTimer::timeout, this, [this] { stop(StopReason::ConnectTimeout); });
        connect(&m_receive, &QTimer::timeout, this, [this] { stop(StopReason::ReceiveTimeout); });
        connect(&m_whole, &QTimer::timeout, this, [this] { stop(StopReason::TotalTimeout); });
        // Qt's client has no connect bound: the phase ends once the request is out (TCP and TLS
        // done) or anything comes back.
        connect(reply, &QNetworkReply::requestSent, this, [this] { connected(); });
        // The announced length is checked as soon as the headers are in, so with a limit of 1000
        // bytes an answer announcing 5000 is aborted before its body is read. An answer that
        // announces no length is left to the running count in onReadyRead().
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            connected();
            const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > m_maxBytes)
                stop(StopReason::TooLarge);
        });
        // Sending a long body counts as activity, so a slow upload is not taken for a silent
        // server. Before the phase change the connect timer is still in charge and this does
        // nothing.
        connect(reply, &QNetworkReply::uploadProgress, this, [this] {
            if (m_phase == Phase::Receiving)
                m_receive.start();
        });
        connect(reply, &QNetworkReply::readyRead, this, [this] { onReadyRead(); });
        m_connect.start(bounds.connect);
        m_whole.start(bounds.total);
    }

    StopReason reason() const { return m_reason; }
    qint64 received() const { return m_total; }
    QByteArray body() const { return m_body; }

    // The first reason wins, and a reply that has already finished is left as it is. The reason is
    // stored before abort(), because abort() makes the reply finish and the handlers that run then
    // look at it.
    void stop(StopReason reason) {
        if (m_reason != StopReason::None || m_reply->isFinished())
            return;
        m_reason = reason;
        stopTimers();
        m_reply->abort();
    }

    // perform() calls this once the reply has ended, before it reads the reason, the count or the
    // body. It fetches bytes still waiting in the reply's buffer; after a stop they are left
    // there, since the outcome is a failure anyway.
    void finished() {
        stopTimers();
        if (m_reason == StopReason::None)
            onReadyRead();
    }

private:
    enum class Phase { Connecting, Receiving };

    void stopTimers() {
        for (QTimer* timer : {&m_connect, &m_receive, &m_whole})
            timer->stop();
    }

    // Called from several signals because their order is not fixed; only the first call changes
    // the phase. It swaps the connect timer for the receive timer, so the two never run for the
    // same phase.
    void connected() {
        if (m_phase == Phase::Connecting) {
            m_phase = Phase::Receiving;
            m_connect.stop();
            m_receive.start();
        }
    }

    // Takes everything the reply has buffered. This also makes room in the limited read buffer,
    // without which the transfer would stall. The chunk is counted before it is stored, so a chunk
    // that crosses the limit is neither written nor appended.
    void onReadyRead() {
        connected();
        if (m_reason != StopReason::None)
            return;
        m_receive.start();
        const QByteArray chunk = m_reply->readAll();
        m_total += chunk.size();
        if (m_total > m_maxBytes) {
            stop(StopReason::TooLarge);
            return;
        }
        if (m_sink) {
            // A short write counts as a failure too: going on would leave a gap in the file.
            if (m_sink->write(chunk) != chunk.size()) {
                stop(StopReason::WriteFailed);
                return;
            }
        } else {
            m_body += chunk;
        }
        // Reports the running total, not the size of the chunk. After chunks of 400 and 600 bytes
        // the callback has seen 400 and then 1000.
        if (m_progress && !chunk.isEmpty())
            m_progress(m_total, announcedLength());
    }

    std::optional<qint64> announcedLength() const {
        // A compressed body arrives larger than its announced length.
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        // No length means the progress callback cannot work out a percentage, which is better than
        // one that passes 100 when the body is unpacked.
        if (!length.isValid() || m_reply->hasRawHeader("Content-Encoding"))
            return std::nullopt;
        return length.toLongLong();
    }

    QNetworkReply* m_reply;
    qint64 m_maxBytes;
    QSaveFile* m_sink;
    HttpProgress m_progress;
    Phase m_phase = Phase::Connecting;
    QTimer m_connect;
    QTimer m_receive;
    QTimer m_whole;
    QByteArray m_body;
    qint64 m_total = 0;
    StopReason m_reason = StopReason::None;
};

// The bounds matter only to the three time-out texts, so callers reporting a cancel leave them
// out. None gives an empty text.
QString reasonText(StopReason reason, const ReplyBounds& bounds = {}) {
    switch (reason) {
    case StopReason::ConnectTimeout:
        return QStringLiteral("connect time-out (%1 ms)").arg(bounds.connect.count());
    case StopReason::ReceiveTimeout:
        return QStringLiteral("receive time-out (%1 ms)").arg(bounds.receive.count());
    case StopReason::TotalTimeout:
        return QStringLiteral("total time-out (%1 ms)").arg(bounds.total.count());
    case StopReason::TooLarge:
        return QStringLiteral("response body too large");
    case StopReason::WriteFailed:
        return QStringLiteral("cannot write the downloaded file");
    case StopReason::Cancelled:
        return QStringLiteral("request cancelled");
    case StopReason::None:
        break;
    }
    return {};
}

// Qt's error texts quote the whole URL (a redirect's too); only the origins stay.
QString scrubbed(QString text, const QUrl& url) {
    // Works in two passes. The request's own address is replaced first in each spelling Qt may
    // use, which also catches forms the pattern below would cut at a space or a quote.
    const QString shown = HttpService::urlForLog(url);
    for (const QString& form : {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()}) {
        if (!form.isEmpty())
            text.replace(form, shown);
    }
    // The second pass finds other addresses, such as a redirect's target: a scheme, "://" and
    // everything up to a space, quote or angle bracket. The text between matches is copied
    // unchanged, and each match shrinks to its scheme, host and port.
    static const QRegularExpression anyUrl(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)"));
    QString out;
    qsizetype from = 0;
    for (auto it = anyUrl.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(from, match.capturedStart() - from);
        out += HttpService::urlForLog(QUrl(match.captured()));
        from = match.capturedEnd();
    }
    out += QStringView(text).mid(from);
    return out;
}
} // namespace

// ---------------------------------------------------------------------------------------------

struct HttpCancelToken::State {
    // A plain bool without a lock, so cancelling and asking belong on the same thread.
    bool cancelled = false;
    HttpCancelSignal signal;
};

// The state sits behind a shared pointer, so copies of a token handed down through the coroutines
// all see one cancel.
HttpCancelToken::HttpCancelToken()
    : m_state(std::make_shared<State>()) {}

void HttpCancelToken::cancel() const {
    if (m_state->cancelled)
        return;
    // Set before the signal goes out, so a flow woken by it already finds isCancelled() true. The
    // check above makes a second cancel() do nothing, and the signal is sent once at most.
    m_state->cancelled = true;
    Q_EMIT m_state->signal.cancelled();
}

bool HttpCancelToken::isCancelled() const {
    return m_state->cancelled;
}

// The pointer stays valid only while some copy of the token is alive; the coroutines here hold
// their own copy by value during their waits.
const HttpCancelSignal* HttpCancelToken::signal() const {
    return &m_state->signal;
}

// ---------------------------------------------------------------------------------------------

QUrl HttpService::defaultCheckUrl() {
#ifdef TARNIX_HAVE_BUILD_SETTINGS
    return QUrl(build::connectivityCheckUrl());
#else
    return QUrl(QStringLiteral("http://www.gstatic.com/generate_204"));
#endif
}

HttpService& HttpService::instance() {
    // Lives for the whole run; never destroyed, so no request outlives its client.
    static HttpService* service = new HttpService();
    return *service;
}

HttpService::HttpService(Timings timings, QUrl checkUrl, QObject* parent)
    : QObject(parent)
    , m_timings(timings)
    , m_checkUrl(std::move(checkUrl))
    , m_manager(new QNetworkAccessManager(this)) {
    // The system proxy is the core once connected; the program's own requests go direct.
    m_manager->setProxy(QNetworkProxy::NoProxy);
}

HttpService::~HttpService() {
    // Must come first: the flows woken below check this lifetime and, finding it over, leave the
    // members alone.
    m_life.end();
    // Requests still waiting for a connection end as cancelled.
    for (auto& host : m_hosts) {
        // The queue is moved out before anyone is woken, so a change to it cannot disturb the
        // loop, and the shared pointers keep each waiter alive while it signals. Their granted
        // flag stays false.
        const auto waiting = std::exchange(host.waiting, {});
        for (const auto& waiter : waiting)
            Q_EMIT waiter->woken();
    }
    // Callers still waiting get their failure now instead of never.
    const auto replies = m_manager->findChildren<QNetworkReply*>();
    // A copy of the list, because aborting a reply runs handlers that may change the manager's
    // children. Replies of the separate proxy client are not among them.
    for (QNetworkReply* reply : replies) {
        if (!reply->isFinished())
            reply->abort();
    }
}

void HttpService::addTrustedCertificates(const QList<QSslCertificate>& certificates) {
    // Certificates add up over several calls. The configuration is rebuilt each time from the
    // system's list plus all those collected so far, so a later call does not drop an earlier
    // one's. perform() applies it to requests built from then on.
    m_extraCas += certificates;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslConfiguration::systemCaCertificates() + m_extraCas);
    m_sslConfiguration = conf;
    // Kept connections carry the TLS settings they were made with.
    m_manager->clearConnectionCache();
}

HttpHeaders HttpService::defaultHeaders() {
    return {
        {QStringLiteral("App-Client"), QStringLiteral("Tarnix-App-v1")},
        {QStringLiteral("User-Agent"),
         QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/132.0.0.0 Safari/537.36")},
        {QStringLiteral("Cache-Control"), QStringLiteral("no-cache")},
        {QStringLiteral("Accept"), QStringLiteral("*/*")},
        {QStringLiteral("Accept-Language"), QStringLiteral("zh-CN,zh;q=0.9,en;q=0.8")},
        {QStringLiteral("Pragma"), QStringLiteral("no-cache")},
    };
}

// A caller's header replaces the default of the same name whatever its case, keeps the default's
// place in the list and uses the caller's spelling. Other names are appended. If the map holds
// both "Accept" and "accept", the lowercase key sorts later and its value wins.
HttpHeaders HttpService::mergeHeaders(const QVariantMap& headers) {
    HttpHeaders merged = defaultHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QString value = it.value().toString();
        bool replaced = false;
        for (auto& entry : merged) {
            if (entry.first.compare(it.key(), Qt::CaseInsensitive) == 0) {
                entry = {it.key(), value};
                replaced = true;
                break;
            }
        }
        if (!replaced)
            merged.append({it.key(), value});
    }
    return merged;
}

QString HttpService::decodeBody(const QByteArray& bytes) {
    // Empty text, never a null one: callers tell "no answer" by the optional around it.
    QString text = QString::fromUtf8(bytes).trimmed();
    return text.isNull() ? QStringLiteral("") : text;
}

QString HttpService::urlForLog(const QUrl& url) {
    // Paths carry tokens (subscriptions) as often as queries do.
    if (url.host().isEmpty())
        return QStringLiteral("(no host)");
    // Built up from three parts instead of cutting the rest away, so user name, password, path,
    // query and fragment cannot slip into the log.
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin.toString();
}

QString HttpService::urlForDebugLog(const QUrl& url) {
    QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
    for (QString& segment : segments) {
        if (!segment.isEmpty())
            segment = QStringLiteral("***");
    }
    return urlForLog(url) + segments.join(QLatin1Char('/'));
}

QCoro::Task<bool> HttpService::acquireConnection(QString origin, HttpCancelToken cancel) {
    // This reference is used only before the wait. Other flows may add or erase hosts meanwhile,
    // so the entry is looked up again afterwards.
    Host& host = m_hosts[origin];
    if (host.busy < kConnectionsPerHost) {
        ++host.busy;
        co_return true;
    }
    // All slots are taken: with six requests running, the seventh queues here. Its waiter is woken
    // either by releaseConnection(), which sets granted first, or by a cancel or the destructor,
    // which do not.
    const Attempt alive = m_life.token();
    auto waiter = std::make_shared<HttpWakeup>();
    host.waiting.push_back(waiter);
    const auto cancelConnection = QObject::connect(cancel.signal(), &HttpCancelSignal::cancelled,
                                                   waiter.get(), [w = waiter.get()] { Q_EMIT w->woken(); });
    co_await qCoro(waiter.get(), &HttpWakeup::woken);
    QObject::disconnect(cancelConnection);
    // Resumed from the event loop: the service may be gone by now.
    if (!alive)
        co_return false;
    // Without this removal a later release would hand the connection to a waiter nobody listens
    // to, and the slot would be lost.
    if (!waiter->granted) {
        // Cancelled (or the service is going away): leave the queue.
        const auto it = m_hosts.find(origin);
        if (it != m_hosts.end())
            std::erase(it->waiting, waiter);
    }
    // True even if a cancel came in after the connection was passed on; perform() then has to give
    // it back.
    co_return waiter->granted;
}

void HttpService::releaseConnection(const QString& origin) {
    const auto it = m_hosts.find(origin);
    if (it == m_hosts.end())
        return;
    if (it->waiting.empty()) {
        // With nobody waiting the count drops, and a host without running requests is removed so
        // that the map does not grow with every host ever used.
        if (--it->busy <= 0)
            m_hosts.erase(it);
        return;
    }
    // The connection passes to the first in line.
    const std::shared_ptr<HttpWakeup> next = it->waiting.front();
    // The busy count stays as it is, since the slot changes hands without becoming free: six
    // running and one waiting is still six running afterwards. Granted is set before the signal so
    // that the woken flow can tell this from a cancel.
    it->waiting.pop_front();
    next->granted = true;
    Q_EMIT next->woken();
}

QCoro::Task<HttpService::Outcome> HttpService::perform(QNetworkAccessManager* manager, Request request,
                                                       HttpCancelToken cancel) {
    auto& log = AppLogger::instance();
    const Attempt alive = m_life.token();
    const QString shownUrl = urlForLog(request.url);
    if (request.interceptorLogs)
        log.debug(QString::fromLatin1(request.method) + QLatin1Char(' ') + urlForDebugLog(request.url), kTag);

    Outcome out;
    // Checked before anything is queued or sent, because a token cancelled earlier will not signal
    // again.
    if (cancel.isCancelled()) {
        out.cancelled = true;
        out.error = reasonText(StopReason::Cancelled);
        if (request.interceptorLogs)
            log.error(QStringLiteral("请求失败: ") + shownUrl, kTag, out.error);
        co_return out;
    }

    QNetworkRequest qr(request.url);
    for (const auto& [name, value] : request.headers)
        qr.setRawHeader(name.toUtf8(), value.toUtf8());
    // HTTP/1.1 only: the connect bound relies on the request-sent signal of that protocol.
    qr.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (m_sslConfiguration)
        qr.setSslConfiguration(*m_sslConfiguration);

    // Our own queue per host instead of Qt's: the request's bounds start only once a connection is
    // free for it, so requests behind a slow host wait without failing.
    const bool queued = manager == m_manager;
    const QString origin = originOf(request.url);
    // Only the shared client is counted per host. The proxied check brings its own client and
    // skips the queue, so it must not release a slot either.
    if (queued) {
        const bool granted = co_await acquireConnection(origin, cancel);
        // The wait can end with a slot granted and the token cancelled at the same time. That slot
        // must go back, or the host would have one connection fewer for the rest of the run. If
        // the service is gone, its map is gone too and nothing may be released.
        if (!alive || !granted || cancel.isCancelled()) {
            if (alive && granted)
                releaseConnection(origin);
            out.cancelled = true;
            out.error = reasonText(StopReason::Cancelled);
            if (alive && request.interceptorLogs)
                log.error(QStringLiteral("请求失败: ") + shownUrl, kTag, out.error);
            co_return out;
        }
    }

    QNetworkReply* reply = request.method == "GET"
                               ? manager->get(qr)
                               : manager->sendCustomRequest(qr, request.method, request.body);
    // Qt's network thread otherwise reads a body as fast as it comes, whatever its length and however
    // long this thread takes to look at it; bounded, the size bound holds also without a length.
    reply->setReadBufferSize(kReadBufferBytes);
    // The total bound grows with the receive bound. With a connect bound of 5000 ms, a receive
    // bound of 10000 ms and a factor of 3 it is 5000 + 3 * 10000 = 35000 ms.
    const ReplyBounds bounds{request.connectTimeout, request.receiveTimeout,
                             request.connectTimeout +
                                 m_timings.totalPerReceiveTimeout * request.receiveTimeout};
    // The reply owns the watch, so the pointer is good only as long as the reply is. The cancel
    // connection uses the watch as its context and ends with it.
    auto* watch = new ReplyWatch(reply, bounds, request.maxBytes, request.sink, request.progress);
    const auto cancelConnection = QObject::connect(cancel.signal(), &HttpCancelSignal::cancelled, watch,
                                                   [watch] { watch->stop(StopReason::Cancelled); });

    // Woken through an object of this frame: a reply deleted with the service must still end the
    // wait (a wait on the reply itself would never resume then).
    HttpWakeup done;
    // Connected before the check below, and the wait is skipped for a reply that has already
    // finished, since its signal would not come again.
    QObject::connect(reply, &QNetworkReply::finished, &done, [&done] { Q_EMIT done.woken(); });
    if (!reply->isFinished())
        co_await qCoro(&done, &HttpWakeup::woken);
    // Must precede any use of the reply or the watch, which may have been deleted together with
    // the service.
    if (!alive) {
        out.cancelled = true;
        out.error = reasonText(StopReason::Cancelled);
        co_return out;
    }
    QObject::disconnect(cancelConnection);
    // Collects the last bytes, so it has to run before the reason, the count and the body are read
    // below.
    watch->finished();
    if (queued)
        releaseConnection(origin);

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (statusAttr.isValid())
        out.status = statusAttr.toInt();
    const StopReason reason = watch->reason();
    const QNetworkReply::NetworkError error = reply->error();
    // The watch's reason is looked at first, because its abort() also leaves
    // OperationCanceledError on the reply and a time-out would otherwise pass for a cancel. The
    // status is dropped: a 200 whose body was stopped halfway is not an answer.
    if (reason != StopReason::None) {
        out.cancelled = reason == StopReason::Cancelled;
        out.error = reasonText(reason, bounds);
        out.status.reset();
    } else if (error == QNetworkReply::OperationCanceledError) {
        // Aborted from outside: the service is going away.
        out.cancelled = true;
        out.error = reasonText(StopReason::Cancelled);
    } else if (error != QNetworkReply::NoError && !(request.anyStatus && out.status)) {
        // Qt reports statuses such as 404 as errors too. With anyStatus set, an error that came
        // with a status skips this branch and can still count as an answer.
        out.error = scrubbed(reply->errorString(), request.url);
    } else if (!out.status) {
        out.error = QStringLiteral("no HTTP status in the response");
    } else if (!request.anyStatus && !is2xx(*out.status)) {
        out.error = QStringLiteral("HTTP status ") + QString::number(*out.status);
    } else if (const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
               length.isValid() && !reply->hasRawHeader("Content-Encoding") &&
               watch->received() != length.toLongLong()) {
        // Qt takes a connection closed mid-body as the body's end; a file cut short is no download.
        out.error = QStringLiteral("response body incomplete: %1 of %2 bytes")
                        .arg(watch->received())
                        .arg(length.toLongLong());
    } else {
        // Reached only when no check above objected. An announced length of 1000 with 600 bytes
        // received ends in the branch before this one. For a download the body is empty here, as
        // its bytes went to the sink.
        out.ok = true;
        out.body = watch->body();
    }
    // Deferred, as the reply may still be inside its own finished signal. The watch goes with it,
    // so everything needed from both has been copied to the outcome by now.
    reply->deleteLater();

    if (request.interceptorLogs) {
        if (out.ok)
            log.debug(QStringLiteral("Response ") + QString::number(*out.status) + QStringLiteral(": ") +
                          shownUrl,
                      kTag);
        else
            log.error(QStringLiteral("请求失败: ") + shownUrl, kTag, out.error);
    }
    co_return out;
}

QCoro::Task<void> HttpService::waitOrCancel(int ms, HttpCancelToken cancel) {
    // A token cancelled earlier sends no further signal, so without this check the full pause
    // would be waited out.
    if (cancel.isCancelled())
        co_return;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // A cancel restarts the timer with zero delay, so both ways out of the pause come through the
    // same timeout signal. The caller cannot tell them apart and has to ask the token itself.
    QObject::connect(cancel.signal(), &HttpCancelSignal::cancelled, &timer, [&timer] { timer.start(0); });
    timer.start(std::max(0, ms));
    co_await qCoro(&timer, &QTimer::timeout);
}

QCoro::Task<std::optional<HttpService::Outcome>> HttpService::withRetry(Request request, int attempts,
                                                                        int retryDelayMs,
                                                                        HttpCancelToken cancel,
                                                                        std::optional<int>* lastStatus) {
    if (attempts <= 0)
        co_return std::nullopt;
    const Attempt alive = m_life.token();
    const QString shownUrl = urlForLog(request.url);
    int failures = 0;
    // Every failure except a cancel is tried again, whatever its status. With three attempts there
    // are at most three requests and two pauses, and the error line follows the third failure.
    while (failures < attempts) {
        Outcome out = co_await perform(m_manager, request, cancel);
        if (!alive)
            co_return std::nullopt;
        // Overwritten by each attempt, so the caller ends up with the status of the last one, or
        // with none if that attempt got no usable answer.
        if (lastStatus)
            *lastStatus = out.status;
        if (out.ok)
            co_return out;
        ++failures;
        if (failures >= attempts || out.cancelled) {
            AppLogger::instance().error(QStringLiteral("请求失败（已重试 ") + QString::number(failures) +
                                            QStringLiteral(" 次）: ") + shownUrl,
                                        kTag, out.error);
            co_return std::nullopt;
        }
        AppLogger::instance().warn(QStringLiteral("请求失败，") + QString::number(retryDelayMs) +
                                       QStringLiteral("ms 后重试（") + QString::number(failures) +
                                       QLatin1Char('/') + QString::number(attempts) + QStringLiteral("）: ") +
                                       shownUrl,
                                   kTag);
        co_await waitOrCancel(retryDelayMs, cancel);
        if (!alive)
            co_return std::nullopt;
        if (cancel.isCancelled()) {
            AppLogger::instance().error(QStringLiteral("请求失败（已重试 ") + QString::number(failures) +
                                            QStringLiteral(" 次）: ") + shownUrl,
                                        kTag, reasonText(StopReason::Cancelled));
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>>
HttpService::getString(QString url, std::chrono::milliseconds receiveTimeout, int attempts, int retryDelayMs,
                       std::optional<std::chrono::milliseconds> connectTimeout, QVariantMap headers,
                       HttpCancelToken cancel, qint64 maxBodyBytes) {
    auto getting = getText(std::move(url), receiveTimeout, attempts, retryDelayMs, connectTimeout,
                           std::move(headers), std::move(cancel), maxBodyBytes);
    TextAnswer answer = co_await std::move(getting);
    co_return std::move(answer.body);
}

QCoro::Task<HttpService::TextAnswer>
HttpService::getText(QString url, std::chrono::milliseconds receiveTimeout, int attempts, int retryDelayMs,
                     std::optional<std::chrono::milliseconds> connectTimeout, QVariantMap headers,
                     HttpCancelToken cancel, qint64 maxBodyBytes) {
    Request r;
    r.method = "GET";
    r.url = QUrl(url);
    r.headers = mergeHeaders(headers);
    r.connectTimeout = connectTimeout.value_or(m_timings.connectTimeout);
    r.receiveTimeout = receiveTimeout;
    // A caller can lower the limit but not raise it. With a configured limit of 10 MB, 4 MB gives
    // 4, 50 MB gives 10, and zero or less gives 10.
    r.maxBytes = maxBodyBytes > 0 ? std::min(maxBodyBytes, m_timings.maxBodyBytes) : m_timings.maxBodyBytes;
    TextAnswer answer;
    // The status is filled in through the pointer even when no body comes back, so a final 404
    // gives status 404 and an empty optional. The answer lives in this coroutine's frame, which
    // outlasts the awaited call.
    const auto out = co_await withRetry(std::move(r), attempts, retryDelayMs, cancel, &answer.status);
    if (out)
        answer.body = decodeBody(out->body);
    co_return answer;
}

QCoro::Task<std::optional<QString>> HttpService::postString(QString url, QByteArray body, QVariantMap headers,
                                                            HttpCancelToken cancel) {
    Request r;
    r.method = "POST";
    r.url = QUrl(url);
    r.headers = mergeHeaders(headers);
    r.body = std::move(body);
    r.connectTimeout = m_timings.connectTimeout;
    r.receiveTimeout = m_timings.postReceiveTimeout;
    r.maxBytes = m_timings.maxBodyBytes;
    // A failed POST is sent again like a GET, so the receiver may see the same body more than
    // once.
    const auto out =
        co_await withRetry(std::move(r), m_timings.postAttempts, m_timings.postRetryDelayMs, cancel);
    if (!out)
        co_return std::nullopt;
    co_return decodeBody(out->body);
}

QCoro::Task<std::optional<QByteArray>> HttpService::getBytes(QString url, qint64 maxBytes,
                                                             HttpProgress progress, HttpCancelToken cancel,
                                                             int attempts, int retryDelayMs) {
    Request r;
    r.method = "GET";
    r.url = QUrl(url);
    r.headers = defaultHeaders();
    r.connectTimeout = m_timings.connectTimeout;
    r.receiveTimeout = m_timings.bytesReceiveTimeout;
    r.maxBytes = maxBytes > 0 ? std::min(maxBytes, m_timings.maxBodyBytes) : m_timings.maxBodyBytes;
    r.progress = std::move(progress);
    auto out = co_await withRetry(std::move(r), attempts, retryDelayMs, cancel);
    if (!out)
        co_return std::nullopt;
    co_return std::move(out->body);
}

QCoro::Task<bool> HttpService::downloadFile(QString url, QString savePath, HttpCancelToken cancel,
                                            qint64 maxBytes) {
    auto& log = AppLogger::instance();
    const Attempt alive = m_life.token();
    const QFileInfo target(savePath);
    if (savePath.isEmpty() || !QDir().mkpath(target.absolutePath())) {
        log.error(QStringLiteral("文件下载异常"), kTag,
                  QStringLiteral("cannot create the folder of ") + savePath);
        co_return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so an
    // existing file survives a failed or cancelled download.
    QSaveFile file(target.absoluteFilePath());
    if (!file.open(QIODevice::WriteOnly)) {
        log.error(QStringLiteral("文件下载异常"), kTag, file.errorString());
        co_return false;
    }
    Request r;
    r.method = "GET";
    r.url = QUrl(url);
    r.headers = defaultHeaders();
    r.connectTimeout = m_timings.connectTimeout;
    r.receiveTimeout = m_timings.downloadReceiveTimeout;
    r.maxBytes = maxBytes > 0 ? std::min(maxBytes, m_timings.maxDownloadBytes) : m_timings.maxDownloadBytes;
    // The file lives in this frame, which stays in place until perform() has ended. There is no
    // retry here, so the sink never receives a second attempt's bytes after a first one's.
    r.sink = &file;
    const Outcome out = co_await perform(m_manager, std::move(r), cancel);
    if (!alive) {
        file.cancelWriting();
        co_return false;
    }
    if (!out.ok) {
        file.cancelWriting();
        log.error(QStringLiteral("文件下载异常"), kTag, out.error);
        co_return false;
    }
    // perform() accepts any 2xx status, but only 200 stands for the whole file; a 204 or 206 is
    // turned down here.
    if (*out.status != 200) {
        file.cancelWriting();
        log.error(QStringLiteral("文件下载失败: ") + QString::number(*out.status), kTag);
        co_return false;
    }
    if (!file.commit()) {
        log.error(QStringLiteral("文件下载异常"), kTag, file.errorString());
        co_return false;
    }
    log.info(QStringLiteral("文件下载成功: ") + savePath, kTag);
    co_return true;
}

QCoro::Task<HttpStatusResult> HttpService::getWithStatusViaProxy(int port, HttpCancelToken cancel) {
    auto& log = AppLogger::instance();
    const Attempt alive = m_life.token();
    const QUrl url = m_checkUrl;
    const QString shownUrl = urlForLog(url);
    log.debug(QStringLiteral("GET (with status) ") + shownUrl + QStringLiteral(" [via proxy 127.0.0.1:") +
                  QString::number(port) + QLatin1Char(']'),
              kTag);
    // Checked before the cast to quint16 below, which would silently wrap: 65616 would become port
    // 80.
    if (port <= 0 || port > 65535) {
        log.error(QStringLiteral("请求异常: ") + shownUrl, kTag,
                  QStringLiteral("invalid proxy port ") + QString::number(port));
        co_return HttpStatusResult{};
    }

    // A client for this one call; deleted later, as its reply may still be signalling.
    auto* client = new QNetworkAccessManager();
    client->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(port)));
    Request r;
    r.method = "GET";
    r.url = url;
    r.headers = defaultHeaders();
    r.connectTimeout = m_timings.checkConnectTimeout;
    r.receiveTimeout = m_timings.checkReceiveTimeout;
    // Any HTTP status counts as an answer here, so a 404 reaches the caller as a result instead of
    // an error.
    r.anyStatus = true;
    r.maxBytes = m_timings.maxBodyBytes;
    r.interceptorLogs = false;
    const Outcome out = co_await perform(client, std::move(r), cancel);
    // Comes before the lifetime check because this client has no parent: if the service is gone,
    // nothing else would delete it.
    client->deleteLater();
    if (!alive)
        co_return HttpStatusResult{};
    if (!out.ok) {
        log.error(QStringLiteral("请求异常: ") + shownUrl, kTag, out.error);
        co_return HttpStatusResult{};
    }
    log.debug(QStringLiteral("Response (with status) ") + QString::number(*out.status) +
                  QStringLiteral(": ") + shownUrl,
              kTag);
    // A 204 without content gives its status, success and no body; a 404 with a page gives its
    // status and text but no success. The failures above return a result with nothing filled in.
    HttpStatusResult result;
    result.statusCode = out.status;
    const QString body = decodeBody(out.body);
    if (!body.isEmpty())
        result.body = body;
    result.isSuccess = is2xx(*out.status);
    co_return result;
}

} // namespace tarnix
