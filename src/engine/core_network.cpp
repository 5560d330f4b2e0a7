/*
 * Carries the core engine's two requests over the shared HttpService and reshapes its results into
 * the answers of CoreNetwork. Callers see only the interface; the service is held by reference and
 * must outlive the object.
 */
#include "engine/core_network.h"

#include "core/http_service.h"

namespace tarnix {

namespace {
class HttpCoreNetwork : public CoreNetwork {
public:
    explicit HttpCoreNetwork(HttpService& http)
        : m_http(http) {}

    QCoro::Task<std::optional<QString>> getString(QUrl url, std::chrono::milliseconds timeout) override {
        const QString text = url.toString();
        // The caller's limit is passed twice, for the request as a whole and for connecting.
        const std::optional<std::chrono::milliseconds> connectTimeout = timeout;
        const QVariantMap headers;
        const HttpCancelToken cancel;
        std::optional<QString> body =
            co_await m_http.getString(text, timeout, 1, 1000, connectTimeout, headers, cancel);
        co_return body;
    }

    QCoro::Task<ProxyCheckAnswer> checkViaProxy(quint16 proxyPort) override {
        const HttpCancelToken cancel;
        const HttpStatusResult result = co_await m_http.getWithStatusViaProxy(proxyPort, cancel);
        ProxyCheckAnswer answer;
        answer.status = result.statusCode;
        answer.body = result.body;
        // Only a missing status counts as no response; a 500, for instance, is passed on without
        // error text.
        if (!result.statusCode)
            answer.error = QStringLiteral("no response");
        co_return answer;
    }

private:
    HttpService& m_http;
};
} // namespace

std::unique_ptr<CoreNetwork> makeCoreNetwork(HttpService& http) {
    return std::make_unique<HttpCoreNetwork>(http);
}

} // namespace tarnix
