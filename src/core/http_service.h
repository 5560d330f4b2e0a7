#pragma once
#include "core/attempt.h"
#include "core/http_status_result.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

class QNetworkAccessManager;
class QSaveFile;

namespace tarnix {

// Headers in the order they are sent.
using HttpHeaders = QList<std::pair<QString, QString>>;

// Bytes of the body received so far, and the whole body's size when the server announced it
// (absent for chunked or length-less answers and for compressed ones, whose announced size is not
// the size the caller receives).
using HttpProgress = std::function<void(qint64 received, std::optional<qint64> total)>;

// Carries the "stop" of one caller to its request. A cancelled request ends at once, is never
// retried, and ends as a failure (null, false or an unsuccessful status result).
class HttpCancelSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void cancelled();
};

// Wakes one waiting request: when its reply has finished, or when it gets a connection to its host
// (granted) or is cancelled while waiting for one.
class HttpWakeup : public QObject {
    Q_OBJECT
public:
    bool granted = false;
Q_SIGNALS:
    void woken();
};

class HttpCancelToken {
public:
    HttpCancelToken();
    void cancel() const;
    bool isCancelled() const;
    const HttpCancelSignal* signal() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Time-outs and bounds; the defaults are the program's, tests shorten them.
struct HttpServiceTimings {
    // Shared client: connect bound of every request that names none.
    std::chrono::milliseconds connectTimeout{6000};
    std::chrono::milliseconds postReceiveTimeout{10000};
    int postAttempts = 2;
    int postRetryDelayMs = 1000;
    std::chrono::milliseconds downloadReceiveTimeout{360000};
    // Bound of a whole attempt, from the moment its connection is tried: the connect bound and this
    // many receive bounds. The receive bound restarts at every byte; this one does not, so a server
    // that trickles cannot hold a request for long.
    int totalPerReceiveTimeout = 4;
    // Bytes GET (pictures, icons): receive bound of one attempt.
    std::chrono::milliseconds bytesReceiveTimeout{30000};
    // Status check client.
    std::chrono::milliseconds checkConnectTimeout{3000};
    std::chrono::milliseconds checkReceiveTimeout{3000};
    // Largest body kept in memory, and largest download; more fails the request.
    qint64 maxBodyBytes = 32LL * 1024 * 1024;
    qint64 maxDownloadBytes = 2LL * 1024 * 1024 * 1024;
};

// The program's one wrapper around the HTTP client: default headers, per-call time-outs, a bounded
// retry, one decoding of bodies, downloads to a file, and the connectivity check through the
// core's local HTTP inbound. None of its operations throws: a failure ends as null, false or a
// status result whose success flag is false, with the reason in the log (tag "HttpService").
//
// Requests never follow a system proxy (the one the program itself points at the core); only the
// status check goes through 127.0.0.1:<port>, on a client of its own. HTTPS always verifies the
// server; addTrustedCertificates() widens the trust store of one instance (tests).
class HttpService : public QObject {
    Q_OBJECT
public:
    using Timings = HttpServiceTimings;

    // The build's connectivity-check URL: plain HTTP, answered with 204 and an empty body.
    static QUrl defaultCheckUrl();

    static HttpService& instance();

    explicit HttpService(Timings timings = {}, QUrl checkUrl = defaultCheckUrl(), QObject* parent = nullptr);
    ~HttpService() override;

    const Timings& timings() const { return m_timings; }
    QUrl checkUrl() const { return m_checkUrl; }

    // Trusts these CAs for this instance's HTTPS requests, besides the system's.
    void addTrustedCertificates(const QList<QSslCertificate>& certificates);

    static HttpHeaders defaultHeaders();
    // The default headers with the caller's added, each value turned into text; a caller's header
    // replaces a default one of the same name (names compared case-insensitively).
    static HttpHeaders mergeHeaders(const QVariantMap& headers = {});

    // GET with the merged headers. The trimmed body of a 2xx answer (possibly empty); null when
    // every attempt failed. Without a connect time-out the shared client's applies. maxBodyBytes
    // above 0 bounds this call's body below the instance's bound; a longer body fails the request.
    QCoro::Task<std::optional<QString>>
    getString(QString url, std::chrono::milliseconds receiveTimeout, int attempts = 1,
              int retryDelayMs = 1000, std::optional<std::chrono::milliseconds> connectTimeout = {},
              QVariantMap headers = {}, HttpCancelToken cancel = {}, qint64 maxBodyBytes = 0);

    // The same GET, answering also the status of a refused request: the body of a 2xx answer, or
    // none with the status of the last answer (none when no answer came at all).
    struct TextAnswer {
        std::optional<QString> body;
        std::optional<int> status;
    };
    QCoro::Task<TextAnswer> getText(QString url, std::chrono::milliseconds receiveTimeout, int attempts = 1,
                                    int retryDelayMs = 1000,
                                    std::optional<std::chrono::milliseconds> connectTimeout = {},
                                    QVariantMap headers = {}, HttpCancelToken cancel = {},
                                    qint64 maxBodyBytes = 0);

    // POST of body, unchanged, with the merged headers; time-out and retries of Timings.
    QCoro::Task<std::optional<QString>> postString(QString url, QByteArray body, QVariantMap headers,
                                                   HttpCancelToken cancel = {});

    // GET of a body kept as bytes (pictures, icons), with the default headers and one attempt unless
    // more are asked. maxBytes bounds the body (and is itself bounded by the instance's maxBodyBytes):
    // a longer body, announced or not, fails the request as soon as it is seen. progress hears every
    // part of the body as it arrives. Null for any failure; the body of a 2xx answer otherwise.
    QCoro::Task<std::optional<QByteArray>> getBytes(QString url, qint64 maxBytes, HttpProgress progress = {},
                                                    HttpCancelToken cancel = {}, int attempts = 1,
                                                    int retryDelayMs = 1000);

    // GET with the default headers into savePath (missing folders made). True only for status 200.
    // The file appears whole or not at all: it is written aside and moved into place at the end,
    // so a failed download leaves what was at savePath before (nothing, usually).
    // maxBytes above 0 bounds this download below the instance's bound, checked as the body arrives.
    QCoro::Task<bool> downloadFile(QString url, QString savePath, HttpCancelToken cancel = {},
                                   qint64 maxBytes = 0);

    // GET of checkUrl() through the HTTP proxy 127.0.0.1:port; every status is an answer.
    QCoro::Task<HttpStatusResult> getWithStatusViaProxy(int port, HttpCancelToken cancel = {});

    // UTF-8 with malformed sequences replaced, trimmed.
    static QString decodeBody(const QByteArray& bytes);
    // The URL as log lines show it: scheme, host and port only.
    static QString urlForLog(const QUrl& url);
    // The URL as a DEBUG line may show it: the origin and the path with every segment masked.
    static QString urlForDebugLog(const QUrl& url);

private:
    struct Request {
        QByteArray method;
        QUrl url;
        HttpHeaders headers;
        QByteArray body;
        std::chrono::milliseconds connectTimeout{};
        std::chrono::milliseconds receiveTimeout{};
        bool anyStatus = false; // every status is an answer (status check)
        qint64 maxBytes = 0;
        QSaveFile* sink = nullptr; // body goes here instead of memory
        HttpProgress progress;
        bool interceptorLogs = true;
    };
    struct Outcome {
        bool ok = false;
        bool cancelled = false;
        std::optional<int> status;
        QByteArray body;
        QString error;
    };

    QCoro::Task<Outcome> perform(QNetworkAccessManager* manager, Request request, HttpCancelToken cancel);
    // lastStatus, when given, gets the status of the last answer (none when none came); the caller
    // awaits the task at once, so that it outlives the wait.
    QCoro::Task<std::optional<Outcome>> withRetry(Request request, int attempts, int retryDelayMs,
                                                  HttpCancelToken cancel,
                                                  std::optional<int>* lastStatus = nullptr);
    QCoro::Task<void> waitOrCancel(int ms, HttpCancelToken cancel);
    // A connection of the shared client to the URL's host; false when cancelled while waiting.
    QCoro::Task<bool> acquireConnection(QString origin, HttpCancelToken cancel);
    void releaseConnection(const QString& origin);

    struct Host {
        int busy = 0;
        std::deque<std::shared_ptr<HttpWakeup>> waiting;
    };

    Timings m_timings;
    QUrl m_checkUrl;
    QNetworkAccessManager* m_manager;
    QList<QSslCertificate> m_extraCas;
    std::optional<QSslConfiguration> m_sslConfiguration;
    QHash<QString, Host> m_hosts;
    Lifetime m_life; // requests resumed after the service is gone stop at once
};

} // namespace tarnix
