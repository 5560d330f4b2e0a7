#pragma once
// A program version as a list of whole-number parts ("v1.4.0-beta+7" reads as 1, 4, 0), compared
// part by part.
#include <QList>
#include <QString>
#include <optional>

namespace tarnix {

class VersionNumber {
public:
    // None for an empty text or one whose parts are not all whole numbers. A leading "v" or "V" is
    // dropped, then anything from the first "+", then anything from the first "-"; short lists are
    // padded with zeros to three parts.
    static std::optional<VersionNumber> parse(const QString& text);

    // Negative, zero or positive. Parts are compared pairwise over the shorter list; when those are
    // equal the longer list is the greater (1.2.3.0 > 1.2.3; 1.2 == 1.2.0 after padding).
    int compareTo(const VersionNumber& other) const;

    const QList<qint64>& parts() const { return m_parts; }
    const QString& text() const { return m_text; }

    bool operator<(const VersionNumber& o) const { return compareTo(o) < 0; }
    bool operator>(const VersionNumber& o) const { return compareTo(o) > 0; }

private:
    VersionNumber(QList<qint64> parts, QString text)
        : m_parts(std::move(parts))
        , m_text(std::move(text)) {}

    QList<qint64> m_parts;
    QString m_text;
};

} // namespace tarnix
