/*
 * Turns the text of a subscription body into share links and supplies the id, location and short
 * name of a node. parseSubscriptionLines tests each non-blank line with isShareLinkLine and gives
 * the ones that fail a second chance through descrambleLine, whose result has to pass the same
 * test. The strict Base64 and UTF-8 helpers report failure as an empty optional, so a line that
 * cannot be descrambled ends as "" and is dropped. The functions keep no state between calls.
 */
#include "sources/subscription_content.h"

#include "nodes/strict_base64.h"

#include <QStringDecoder>
#include <QUrl>
#include <optional>

namespace tarnix {

namespace {

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // The BOM is kept as a character: the scrambled form must round-trip byte for byte.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Standard alphabet, "=" filling included: the length is a multiple of four.
std::optional<QString> strictStandardBase64Utf8(QStringView text) {
    if (text.isEmpty() || text.size() % 4 != 0)
        return std::nullopt;
    // The URL-safe alphabet's "-" and "_" are refused here, whatever decodeBase64Strict itself
    // accepts.
    for (const QChar c : text)
        if (c == QLatin1Char('-') || c == QLatin1Char('_'))
            return std::nullopt;
    const std::optional<QByteArray> bytes = decodeBase64Strict(text);
    if (!bytes)
        return std::nullopt;
    return strictUtf8(*bytes);
}

bool isAsciiLetter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

} // namespace

bool isNonBlank(const QString& text) {
    return !text.trimmed().isEmpty();
}

bool isShareLinkLine(const QString& line) {
    const QString t = line.trimmed();
    if (t.size() < kMinShareLinkLength)
        return false;
    for (const char* prefix : kShareLinkPrefixes)
        if (t.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

namespace {

// A length of 6 gets two "=", 7 gets one and 8 stays as it is.
QString filledBase64(const QString& text, bool fill) {
    if (!fill || text.size() % 4 == 0)
        return text;
    return text + QString(4 - text.size() % 4, QLatin1Char('='));
}

} // namespace

QString descrambleLine(const QString& line, const QByteArray& key, bool fillPadding) {
    if (key.isEmpty())
        return {};
    const std::optional<QString> outer = strictStandardBase64Utf8(filledBase64(line, fillPadding));
    if (!outer)
        return {};
    QByteArray mixed(outer->size(), '\0');
    // Each UTF-16 unit gives one byte, so mixed is as long as outer. The key repeats: with a
    // 3-byte key, unit 4 uses key byte 1. A unit 0x41 with key byte 0x01 becomes 0x40.
    for (qsizetype i = 0; i < outer->size(); ++i)
        mixed[i] = char((outer->at(i).unicode() & 0xFF) ^ quint8(key.at(i % key.size())));
    const std::optional<QString> inner = strictUtf8(mixed);
    if (!inner)
        return {};
    return strictStandardBase64Utf8(filledBase64(*inner, fillPadding)).value_or(QString());
}

QStringList parseSubscriptionLines(const QString& text, const QByteArray& key) {
    QStringList links;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        // Trimming also removes the "\r" that a body with CRLF line ends leaves after the split.
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (isShareLinkLine(line)) {
            links << line;
            continue;
        }
        const QString plain = descrambleLine(line, key).trimmed();
        if (isShareLinkLine(plain))
            links << plain;
    }
    return links;
}

QString nodeIdHash(const QString& shareLink) {
    if (shareLink.isEmpty())
        return QStringLiteral("00000000");
    quint32 hash = 2166136261u;
    for (const QChar c : shareLink) {
        hash ^= c.unicode();
        // The mask keeps the first hex digit between 0 and 7. Node ids are built from this value,
        // so changing a step or a constant would give an unchanged link a new id.
        hash = (hash * 16777619u) & 0x7FFFFFFFu;
    }
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

QString normalizeSubscriptionLocation(const QString& location, const QString& suffix) {
    if (location.isEmpty() || suffix.isEmpty())
        return location;
    // With the suffix "-x", "hk-x" leaves the code "hk" and gives "HK", while "hkg-x" leaves three
    // letters and comes back unchanged.
    const qsizetype at = location.indexOf(suffix);
    if (at < 0)
        return location;
    const QString code = location.left(at).trimmed();
    if (code.size() == 2 && isAsciiLetter(code[0]) && isAsciiLetter(code[1]))
        return code.toUpper();
    return location;
}

QString linkFragmentLocation(const QString& shareLink) {
    if (shareLink.isEmpty() || !shareLink.contains(QLatin1Char('#')))
        return {};
    const QUrl url(shareLink, QUrl::TolerantMode);
    if (!url.isValid())
        return {};
    return url.fragment(QUrl::FullyDecoded);
}

QString subscriptionNodeName(bool builtIn, const QString& remarks, int k) {
    // Two digits are a minimum width: 7 gives "07" and 123 stays "123". Remarks of "My VPN-1" with
    // k = 7 give "MyVPN107". The limit of 10 applies to the remarks before the number is added.
    const QString number = QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0'));
    if (builtIn)
        return QStringLiteral("PS") + number;
    if (!remarks.isEmpty()) {
        QString cleaned;
        for (const QChar c : remarks) {
            const char16_t u = c.unicode();
            if (isAsciiLetter(c) || (u >= u'0' && u <= u'9') || u == u'_' || (u >= 0x4E00 && u <= 0x9FA5))
                cleaned += c;
        }
        return cleaned.left(10) + number;
    }
    return QStringLiteral("SB") + number;
}

QString linkEndpointForLog(const QString& shareLink) {
    const qsizetype sep = shareLink.indexOf(QLatin1String("://"));
    const QString scheme = sep < 0 ? QStringLiteral("?") : shareLink.left(sep).toLower();
    const QUrl url(shareLink, QUrl::TolerantMode);
    QString where = url.host();
    if (where.isEmpty())
        where = QStringLiteral("?");
    // port() is -1 when the link names no port, and then nothing is appended.
    if (url.port() > 0)
        where += QLatin1Char(':') + QString::number(url.port());
    return scheme + QStringLiteral("://") + where;
}

QString urlHostForLog(const QString& url) {
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString host = parsed.host();
    return (parsed.scheme().isEmpty() ? QStringLiteral("?") : parsed.scheme()) + QStringLiteral("://") +
           (host.isEmpty() ? QStringLiteral("?") : host);
}

} // namespace tarnix
