/*
 * Turns version text into a list of whole numbers and orders two such lists. Parsing gives a
 * complete version or nothing, so a parsed one holds at least three parts.
 */
#include "services/version_number.h"

namespace tarnix {

std::optional<VersionNumber> VersionNumber::parse(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    QString rest = text;
    if (rest.startsWith(QLatin1Char('v')) || rest.startsWith(QLatin1Char('V')))
        rest.remove(0, 1);
    if (const qsizetype plus = rest.indexOf(QLatin1Char('+')); plus >= 0)
        rest.truncate(plus);
    if (const qsizetype minus = rest.indexOf(QLatin1Char('-')); minus >= 0)
        rest.truncate(minus);
    QList<qint64> parts;
    const auto pieces = rest.split(QLatin1Char('.'));
    // The split keeps empty pieces, so "1..2" and a lone "v" are refused here. Eighteen nines
    // still fit in a qint64.
    for (const QString& piece : pieces) {
        // Digits only (no sign, no spaces), short enough never to overflow.
        if (piece.isEmpty() || piece.size() > 18)
            return std::nullopt;
        for (const QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
        parts.append(piece.toLongLong());
    }
    while (parts.size() < 3)
        parts.append(0);
    return VersionNumber(std::move(parts), text);
}

int VersionNumber::compareTo(const VersionNumber& other) const {
    const qsizetype common = std::min(m_parts.size(), other.m_parts.size());
    // The first differing part decides, as a number and not as text: 1.10.0 is above 1.9.9 because
    // 10 > 9.
    for (qsizetype i = 0; i < common; ++i) {
        if (m_parts[i] != other.m_parts[i])
            return m_parts[i] < other.m_parts[i] ? -1 : 1;
    }
    if (m_parts.size() == other.m_parts.size())
        return 0;
    return m_parts.size() < other.m_parts.size() ? -1 : 1;
}

} // namespace tarnix
