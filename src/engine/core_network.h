#pragma once
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

// Answer of the connectivity check through the core's local HTTP inbound.
struct ProxyCheckAnswer {
    std::optional<int> status;   // absent without a response
    std::optional<QString> body; // trimmed, absent when empty
    bool timedOut = false;
    QString error; // why there is no response, when there is none
};

// The two requests the core engine makes: the usage query of a server group's host and the
// connectivity check through the local HTTP inbound.
class CoreNetwork {
public:
    virtual ~CoreNetwork() = default;
    // One GET attempt; the trimmed body of a 2xx answer, none on any failure.
    virtual QCoro::Task<std::optional<QString>> getString(QUrl url, std::chrono::milliseconds timeout) = 0;
    // GET of the connectivity-check URL through the HTTP proxy at 127.0.0.1:proxyPort.
    virtual QCoro::Task<ProxyCheckAnswer> checkViaProxy(quint16 proxyPort) = 0;
};

class HttpService;

// Both requests through the program's HTTP service (the check on its check client and URL).
std::unique_ptr<CoreNetwork> makeCoreNetwork(HttpService& http);

} // namespace tarnix
