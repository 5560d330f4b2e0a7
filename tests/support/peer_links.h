#pragma once
// Share links for the core kit's loopback peers, in the usual base64 form, as a user would paste
// them.
#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

namespace tarnix::testkit {

// A peer started on vmessInbound(uuid): plain TCP, no TLS.
inline QString vmessTcpLink(const QString& host, quint16 port, const QString& uuid, const char* name) {
    const nlohmann::ordered_json share = {{"v", "2"},
                                          {"ps", name},
                                          {"add", host.toStdString()},
                                          {"port", port},
                                          {"id", uuid.toStdString()},
                                          {"aid", "0"},
                                          {"scy", "auto"},
                                          {"net", "tcp"},
                                          {"type", "none"},
                                          {"host", ""},
                                          {"path", ""},
                                          {"tls", ""}};
    return QStringLiteral("vmess://") +
           QString::fromLatin1(QByteArray::fromStdString(share.dump()).toBase64());
}

} // namespace tarnix::testkit
