#pragma once
// The service's line scrambling, the exact inverse of descrambleLine: Base64 of the text, each
// character XOR the repeating key as one Latin-1 character, UTF-8, Base64.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tarnix::testkit {

// The line whose middle stage (the bytes after the XOR) is `mixed`; any bytes, so that tests can
// make each stage fail on purpose.
inline QString scrambleMixedBytes(const QByteArray& mixed, const QByteArray& key) {
    QString latin;
    latin.reserve(mixed.size());
    for (qsizetype i = 0; i < mixed.size(); ++i)
        latin += QChar(char16_t(quint8(mixed.at(i)) ^ quint8(key.at(i % key.size()))));
    return QString::fromLatin1(latin.toUtf8().toBase64());
}

inline QString scrambleLine(const QString& plain, const QByteArray& key) {
    return scrambleMixedBytes(plain.toUtf8().toBase64(), key);
}

inline QString scrambleLines(const QStringList& lines, const QByteArray& key) {
    QStringList out;
    for (const QString& l : lines)
        out << scrambleLine(l, key);
    return out.join(QLatin1Char('\n'));
}

} // namespace tarnix::testkit
