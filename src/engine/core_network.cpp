#include "engine/core_network.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

namespace tarnix {

namespace {
constexpr auto checkTimeout = std::chrono::milliseconds(3000);
const char* defaultUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                               "Chrome/132.0.0.0 Safari/537.36";

class DefaultCoreNetwork : public CoreNetwork {
public:
    explicit DefaultCoreNetwork(QUrl checkUrl) : m_checkUrl(std::move(checkUrl))
    {
        if (m_checkUrl.isEmpty())
            m_checkUrl = QUrl(QStringLiteral("http://www.gstatic.com/generate_204"));
        // The program's own requests never follow the system proxy that a connection sets.
        m_client.setProxy(QNetworkProxy::NoProxy);
    }

    QCoro::Task<std::optional<QString>> getString(QUrl url, std::chrono::milliseconds timeout) override
    {
        QNetworkRequest request(url);
        request.setRawHeader("User-Agent", defaultUserAgent);
        request.setRawHeader("App-Client", "Tarnix-App-v1");
        request.setTransferTimeout(static_cast<int>(timeout.count()));
        std::unique_ptr<QNetworkReply> reply(m_client.get(request));
        co_await qCoro(reply.get()).waitForFinished(timeout + std::chrono::milliseconds(1000));
        if (!reply->isFinished()) {
            reply->abort();
            co_return std::nullopt;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299)
            co_return std::nullopt;
        co_return QString::fromUtf8(reply->readAll()).trimmed();
    }

    QCoro::Task<ProxyCheckAnswer> checkViaProxy(quint16 proxyPort) override
    {
        // A client of its own per check, pointed at the core's HTTP inbound.
        QNetworkAccessManager client;
        client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort));
        QNetworkRequest request(m_checkUrl);
        request.setRawHeader("User-Agent", defaultUserAgent);
        request.setTransferTimeout(static_cast<int>(2 * checkTimeout.count()));
        std::unique_ptr<QNetworkReply> reply(client.get(request));
        co_await qCoro(reply.get()).waitForFinished(2 * checkTimeout + std::chrono::milliseconds(500));
        ProxyCheckAnswer answer;
        if (!reply->isFinished()) {
            reply->abort();
            answer.timedOut = true;
            answer.error = QStringLiteral("no answer within %1 ms").arg(2 * checkTimeout.count());
            co_return answer;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            answer.timedOut = reply->error() == QNetworkReply::TimeoutError ||
                              reply->error() == QNetworkReply::OperationCanceledError;
            answer.error = reply->errorString();
            co_return answer;
        }
        answer.status = status.toInt();
        const QString body = QString::fromUtf8(reply->readAll()).trimmed();
        if (!body.isEmpty())
            answer.body = body;
        co_return answer;
    }

private:
    QUrl m_checkUrl;
    QNetworkAccessManager m_client;
};
} // namespace

std::unique_ptr<CoreNetwork> makeDefaultCoreNetwork(QUrl checkUrl)
{
    return std::make_unique<DefaultCoreNetwork>(std::move(checkUrl));
}

} // namespace tarnix
