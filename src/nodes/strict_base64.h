#pragma once
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

namespace tarnix {

// Strict Base64: the standard and the URL-safe alphabet (either, or mixed), padding optional but
// only at the end; any other character (white space included) fails. nullopt on failure, with the
// reason in error when given (it names the fault, never the text).
// Padding, when written, must complete the last group: "YQ=" fails here. The readers that take such
// text from links pad it first (padBase64): the vmess body, the socks user part and
// decodeBase64Lenient (Shadowsocks credentials).
std::optional<QByteArray> decodeBase64Strict(QStringView text, QString* error = nullptr);
// The same, then the bytes must be valid UTF-8.
std::optional<QString> decodeBase64Utf8(QStringView text, QString* error = nullptr);

// The standard alphabet with padding, of the UTF-8 bytes of the text.
QString encodeBase64(const QString& text);
// The URL-safe alphabet without padding: nothing in it can end or split a part of a link.
QString encodeBase64Url(const QString& text);

} // namespace tarnix
