/*
 * Splits link text into its parts, reads query strings, and does the percent coding in both
 * directions. UriParts::parse cuts the text from the outside in and decodes only the host; user
 * part, path, query and fragment stay as written for the caller to decode. QueryParams keeps the
 * query and stores offsets into it, decoding values when they are asked for. percentDecode and
 * isValidUtf8 make malformed input an empty result rather than replaced characters. percentEncode,
 * formEncodeQuery and hostForLink are the writing side, with a set of kept characters for each
 * place in a link.
 */
#include "nodes/uri_parts.h"

#include <QVarLengthArray>

namespace tarnix {

namespace {

bool isAlpha(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Gives -1 for anything that is no hex digit, which callers test as a negative value.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isHex(char16_t c) {
    // The range test must come before the cast: U+0141 cut down to one byte would be 0x41, and so
    // pass as "A".
    return c < 128 && hexValue(char(c)) >= 0;
}

// A host name character of RFC 3986 (unreserved, sub-delims, "%"), or any non-ASCII character.
bool isHostChar(char16_t c) {
    if (c >= 0x80 || isAlpha(c) || isDigit(c))
        return true;
    switch (c) {
    case u'-':
    case u'.':
    case u'_':
    case u'~':
    case u'!':
    case u'$':
    case u'&':
    case u'\'':
    case u'(':
    case u')':
    case u'*':
    case u'+':
    case u',':
    case u';':
    case u'=':
    case u'%':
        return true;
    default:
        return false;
    }
}

// Needs exactly four decimal parts of one to three digits, each at most 255. Leading zeros are
// accepted.
bool isIpv4(QStringView s) {
    int parts = 0;
    qsizetype i = 0;
    while (true) {
        int value = 0;
        int digits = 0;
        // Reads up to four digits so that a part which is too long shows up as digits > 3, while
        // value stays below 10000 and cannot overflow.
        while (i < s.size() && isDigit(s[i].unicode()) && digits < 4) {
            value = value * 10 + (s[i].unicode() - u'0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (i == s.size())
            return parts == 4;
        if (s[i] != u'.' || parts == 4)
            return false;
        ++i;
    }
}

bool isIpv6(QStringView s) {
    if (s.isEmpty())
        return false;
    int groups = 0;
    bool doubleColon = false;
    qsizetype i = 0;
    if (s.startsWith(u"::")) {
        doubleColon = true;
        i = 2;
        if (i == s.size())
            return true;
    } else if (s[0] == u':') {
        return false;
    }
    while (i < s.size()) {
        qsizetype start = i;
        // Stops after five digits, enough to see that a group is longer than the allowed four.
        while (i < s.size() && isHex(s[i].unicode()) && i - start < 5)
            ++i;
        if (i < s.size() && s[i] == u'.') {
            // An IPv4 tail takes the place of the last two groups.
            if (!isIpv4(s.mid(start)))
                return false;
            groups += 2;
            i = s.size();
            break;
        }
        const qsizetype len = i - start;
        if (len == 0 || len > 4)
            return false;
        ++groups;
        if (i == s.size())
            break;
        if (s[i] != u':')
            return false;
        ++i;
        if (i < s.size() && s[i] == u':') {
            if (doubleColon)
                return false;
            doubleColon = true;
            ++i;
            // An address may end in "::", as in "fe80::", so this end is accepted while a single
            // trailing colon is not.
            if (i == s.size())
                break;
        } else if (i == s.size()) {
            return false; // a single trailing ":"
        }
    }
    // "::" has to stand for at least one group, so at most seven may be written beside it; without
    // it all eight are needed.
    return doubleColon ? groups <= 7 : groups == 8;
}

} // namespace

bool isValidUtf8(const char* data, qsizetype size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    qsizetype i = 0;
    while (i < size) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at
        // 0xC2. Example: C3 A9 gives 3 from the first byte and 0x29 from the second, together
        // 0xE9.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence would lie at i + extra, so a text cut off in the middle
        // fails before anything is read past its end.
        if (i + extra >= size)
            return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses what the lead byte alone lets through: overlong forms (E0 80 80), values above
        // U+10FFFF (F4 90 80 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Collects the whole text as UTF-8 bytes before making a QString, because one character can be
// spread over several escapes: "%C3%A9" is a single "é". Any malformed escape or invalid byte
// sequence gives nullopt. With plusAsSpace, "+" is read as a space, as in form-encoded queries.
std::optional<QString> percentDecode(QStringView text, bool plusAsSpace) {
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    qsizetype first = 0;
    // Most of the work is skipped when there is nothing to decode: the text is then returned as it
    // stands.
    while (first < n && d[first] != u'%' && !(plusAsSpace && d[first] == u'+'))
        ++first;
    if (first == n)
        return text.toString();
    QVarLengthArray<char, 512> out;
    bool ascii = true;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = d[i];
        if (c == u'%') {
            // Both digits must exist and be ASCII before they are cast to char, for the same
            // reason as in isHex.
            if (i + 2 >= n || d[i + 1] >= 128 || d[i + 2] >= 128)
                return std::nullopt;
            const int hi = hexValue(char(d[i + 1]));
            const int lo = hexValue(char(d[i + 2]));
            if (hi < 0 || lo < 0)
                return std::nullopt;
            const int byte = hi * 16 + lo;
            ascii = ascii && byte < 0x80;
            out.append(char(byte));
            i += 2;
        } else if (plusAsSpace && c == u'+') {
            out.append(' ');
        } else if (c < 0x80) {
            out.append(char(c));
        } else {
            ascii = false;
            char32_t cp = c;
            // A character outside the basic plane takes two UTF-16 units, which must be joined
            // before encoding; half a pair has no UTF-8 form.
            if (QChar::isHighSurrogate(c)) {
                if (i + 1 >= n || !QChar::isLowSurrogate(d[i + 1]))
                    return std::nullopt;
                cp = QChar::surrogateToUcs4(c, d[i + 1]);
                ++i;
            } else if (QChar::isLowSurrogate(c)) {
                return std::nullopt;
            }
            // Writes the lead byte and the middle bytes; the last byte is the same for all three
            // lengths and follows after the branches.
            if (cp < 0x800) {
                out.append(char(0xC0 | (cp >> 6)));
            } else if (cp < 0x10000) {
                out.append(char(0xE0 | (cp >> 12)));
                out.append(char(0x80 | ((cp >> 6) & 0x3F)));
            } else {
                out.append(char(0xF0 | (cp >> 18)));
                out.append(char(0x80 | ((cp >> 12) & 0x3F)));
                out.append(char(0x80 | ((cp >> 6) & 0x3F)));
            }
            out.append(char(0x80 | (cp & 0x3F)));
        }
    }
    // Pure ASCII needs no validation and converts byte for byte.
    if (ascii)
        return QString::fromLatin1(out.constData(), out.size());
    if (!isValidUtf8(out.constData(), out.size()))
        return std::nullopt;
    return QString::fromUtf8(out.constData(), out.size());
}

std::optional<UriParts> UriParts::parse(QStringView text, QString* error) {
    // The reasons name the fault only, never the text, so they are safe in a log line.
    auto fail = [error](const char* reason) -> std::optional<UriParts> {
        if (error)
            *error = QString::fromLatin1(reason);
        return std::nullopt;
    };
    UriParts u;
    const qsizetype colon = text.indexOf(u':');
    // A colon at position 0 means an empty scheme and -1 means none; testing this first also
    // ensures that text[0] exists.
    if (colon <= 0 || !isAlpha(text[0].unicode()))
        return fail("no scheme");
    for (qsizetype i = 1; i < colon; ++i) {
        const char16_t c = text[i].unicode();
        if (!isAlpha(c) && !isDigit(c) && c != u'+' && c != u'-' && c != u'.')
            return fail("invalid character in the scheme");
    }
    if (text.mid(colon + 1, 2) != u"//")
        return fail("no \"//\" after the scheme");
    u.scheme = text.left(colon).toString();
    const QStringView rest = text.mid(colon + 3);

    // The first "?" or "#" ends the authority and path. A "?" after the "#" therefore belongs to
    // the fragment.
    qsizetype end = rest.size();
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest[i] == u'?' || rest[i] == u'#') {
            end = i;
            break;
        }
    }
    if (end < rest.size()) {
        const QStringView tail = rest.mid(end);
        const qsizetype hash = tail.indexOf(u'#');
        if (tail[0] == u'?') {
            // The hash position counts the leading "?", so one is taken off: in "?a=1#n" it is 4
            // and the query has 3 characters. A length of -1 takes everything to the end.
            u.query = tail.mid(1, hash < 0 ? -1 : hash - 1).toString();
        }
        if (hash >= 0)
            u.fragment = tail.mid(hash + 1).toString();
    }

    QStringView authority = rest.left(end);
    // The last "@" separates the user part, so an unescaped "@" inside a password stays with it.
    // This comes before the search for "/", so a slash in the user part does not start the path.
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        u.userInfo = authority.left(at).toString();
        authority = authority.mid(at + 1);
    }
    const qsizetype slash = authority.indexOf(u'/');
    if (slash >= 0) {
        u.path = authority.mid(slash).toString();
        authority = authority.left(slash);
    }

    QStringView portText;
    bool hasPort = false;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return fail("unclosed \"[\" in the host");
        const QStringView inner = authority.mid(1, close - 1);
        if (!isIpv6(inner))
            return fail("the bracketed host is not an IPv6 address");
        // The host is stored without its brackets, and hostForLink puts them back.
        u.host = inner.toString();
        u.bracketedHost = true;
        const QStringView after = authority.mid(close + 1);
        if (!after.isEmpty()) {
            if (after[0] != u':')
                return fail("text after the bracketed host");
            portText = after.mid(1);
            hasPort = true;
        }
    } else {
        const qsizetype c = authority.indexOf(u':');
        QStringView host = authority;
        if (c >= 0) {
            if (authority.indexOf(u':', c + 1) >= 0)
                return fail(
                    "more than one \":\" in the host"); // a bare IPv6 address cannot be told from its port
            host = authority.left(c);
            portText = authority.mid(c + 1);
            hasPort = true;
        }
        for (const QChar ch : host) {
            if (!isHostChar(ch.unicode()))
                return fail("invalid character in the host");
        }
        const auto decoded = percentDecode(host);
        if (!decoded)
            return fail("broken percent escape in the host");
        u.host = *decoded;
    }
    // "host:" with nothing after the colon is accepted and leaves the port unset.
    if (hasPort && !portText.isEmpty()) {
        // 18 digits always fit in a qint64, so the sum below cannot overflow. The range is not
        // judged here: 99999 is passed on as it is.
        if (portText.size() > 18)
            return fail("the port is too long");
        qint64 value = 0;
        for (const QChar ch : portText) {
            if (!isDigit(ch.unicode()))
                return fail("the port is not a number");
            value = value * 10 + (ch.unicode() - u'0');
        }
        u.port = value;
    }
    return u;
}

// Records where each key and value lies as offsets, not views, so they still hold when the object
// and its text are copied or moved. Example: "a=1&b" gives key "a" with value "1" and key "b" with
// an empty value.
QueryParams::QueryParams(const QString& query)
    : m_query(query) {
    const QStringView q(m_query);
    qsizetype start = 0;
    // When the last piece ends at q.size(), start becomes one more than that and the loop stops.
    while (start <= q.size()) {
        qsizetype amp = q.indexOf(u'&', start);
        if (amp < 0)
            amp = q.size();
        const qsizetype partStart = start;
        const qsizetype partLength = amp - start;
        start = amp + 1;
        if (partLength == 0)
            continue;
        const QStringView part = q.mid(partStart, partLength);
        const qsizetype eq = part.indexOf(u'=');
        // A piece without a key, such as "=x", is dropped like an empty one. Only the first "="
        // splits, so "k=a=b" has the value "a=b".
        if (eq == 0)
            continue;
        Item item;
        item.keyStart = partStart;
        item.keyLength = eq < 0 ? partLength : eq;
        item.valueStart = eq < 0 ? partStart + partLength : partStart + eq + 1;
        item.valueLength = eq < 0 ? 0 : partLength - eq - 1;
        const QStringView rawKey = q.mid(item.keyStart, item.keyLength);
        // Keys are compared on every lookup, so one with escapes is decoded once and kept; a
        // malformed one keeps its raw text.
        if (rawKey.contains(u'%') || rawKey.contains(u'+'))
            item.decodedKey = percentDecode(rawKey, true).value_or(rawKey.toString());
        m_items.push_back(std::move(item));
    }
}

// The view points into the item or into m_query, so it must not outlive this object.
QStringView QueryParams::keyOf(const Item& item) const {
    if (item.decodedKey)
        return *item.decodedKey;
    return QStringView(m_query).mid(item.keyStart, item.keyLength);
}

QString QueryParams::valueOf(const Item& item) const {
    const QStringView raw = QStringView(m_query).mid(item.valueStart, item.valueLength);
    return percentDecode(raw, true).value_or(raw.toString());
}

std::optional<QString> QueryParams::value(QStringView key) const {
    // Searches from the end, so the last of several equal keys wins: "a=1&a=2" gives "2". A key
    // without a value gives an empty text, and only a missing key gives nullopt.
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
        if (keyOf(*it) == key)
            return valueOf(*it);
    }
    return std::nullopt;
}

bool QueryParams::contains(QStringView key) const {
    for (const Item& item : m_items) {
        if (keyOf(item) == key)
            return true;
    }
    return false;
}

// Keeps duplicates and their order, unlike value, which picks one.
std::vector<std::pair<QString, QString>> QueryParams::items() const {
    std::vector<std::pair<QString, QString>> out;
    out.reserve(m_items.size());
    for (const Item& item : m_items)
        out.emplace_back(keyOf(item).toString(), valueOf(item));
    return out;
}

namespace {

bool keepsByte(unsigned char c, PercentSet set) {
    if (isAlpha(c) || isDigit(c))
        return true;
    switch (set) {
    case PercentSet::UserInfo:
        if (c == ':')
            return true;
        // The user part keeps everything a host keeps, and ":" as well.
        [[fallthrough]];
    case PercentSet::Host:
        return c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
               c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
    // "+" must be escaped in this set, because an unescaped one is read back as a space.
    case PercentSet::FormComponent:
        return c == '-' || c == '.' || c == '_' || c == '~';
    case PercentSet::UriComponent:
        return c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
               c == '(' || c == ')';
    }
    return false;
}

} // namespace

// Works on UTF-8 bytes, so a non-ASCII character becomes one escape per byte: "é" gives "%C3%A9".
// With FormComponent, "a b+c" gives "a+b%2Bc", which QueryParams turns back into the same text.
QString percentEncode(QStringView text, PercentSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QString out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (keepsByte(c, set)) {
            out += QLatin1Char(char(c));
        } else if (c == ' ' && set == PercentSet::FormComponent) {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 0xF]);
        }
    }
    return out;
}

QString formEncodeQuery(const std::vector<std::pair<QString, QString>>& pairs) {
    QString out;
    for (const auto& [name, value] : pairs) {
        if (!out.isEmpty())
            out += QLatin1Char('&');
        out += percentEncode(name, PercentSet::FormComponent);
        // An empty value is written as the bare key, which QueryParams reads back as present and
        // empty.
        if (!value.isEmpty())
            out += QLatin1Char('=') + percentEncode(value, PercentSet::FormComponent);
    }
    return out;
}

// An IPv6 address needs brackets, since UriParts::parse refuses a bare host with more than one
// colon. Other hosts are escaped, which parse undoes.
QString hostForLink(const QString& host) {
    if (isIpv6(host))
        return QLatin1Char('[') + host + QLatin1Char(']');
    return percentEncode(host, PercentSet::Host);
}

} // namespace tarnix
