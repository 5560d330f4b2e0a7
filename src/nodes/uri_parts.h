#pragma once
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>
#include <utility>
#include <vector>

namespace tarnix {

// A URI split by the generic pattern scheme://authority/path?query#fragment, with every part kept
// as written (hosts keep their case, ports above 65535 are kept so the caller can name them).
// Share links put raw "@" and "/" into the user part (passwords, WireGuard keys), so the user part
// runs to the last "@" before the query or fragment.
struct UriParts {
    QString scheme;                  // as written
    std::optional<QString> userInfo; // raw, still percent-encoded; unset without "@"
    QString host;                    // an IPv6 address without its brackets
    bool bracketedHost = false;
    std::optional<qint64> port; // the port written in the link; unset when absent or empty
    QString path;
    std::optional<QString> query;    // raw, without "?"
    std::optional<QString> fragment; // raw, without "#"

    // nullopt on a format error: no scheme or no "//", a port that is not a number (or longer
    // than 18 digits), a bracketed host that is not an IPv6 address, a bare host with ":" in it, a host
    // with characters outside a host name, or a broken percent escape in the host. The reason goes to
    // error when given; it names the fault, never the text.
    static std::optional<UriParts> parse(QStringView text, QString* error = nullptr);

    QString queryText() const { return query.value_or(QString()); }
};

// Strict percent-decoding: every "%" must start a two-digit hex escape and the bytes must be valid
// UTF-8; nullopt otherwise. With plusAsSpace, "+" reads as a blank (HTML form data).
std::optional<QString> percentDecode(QStringView text, bool plusAsSpace = false);

// Percent-encoding of the UTF-8 bytes of a text: every byte outside the kept set becomes "%" and two
// upper-case hex digits. The sets below are the ones share links are written with.
enum class PercentSet {
    // RFC 3986 user info: unreserved, sub-delims and ":" kept, so "@", "/", "?", "#" and "%" in a
    // password cannot end the user part or start another part of the link.
    UserInfo,
    // A host name: unreserved and sub-delims kept.
    Host,
    // HTML form data: A-Z, a-z, 0-9, "-", ".", "_", "~" kept, a blank written as "+".
    FormComponent,
    // A URI component (a remark after "#"): letters, digits and "-_.!~*'()" kept, a blank as "%20".
    UriComponent,
};
QString percentEncode(QStringView text, PercentSet set);

// A query written from name/value pairs in their order, each part form-encoded; a pair whose value
// is empty is written as its name alone. Empty for no pairs.
QString formEncodeQuery(const std::vector<std::pair<QString, QString>>& pairs);

// A host as the authority of a link needs it: an IPv6 address in brackets, any other host
// percent-encoded where a host name character would not read back.
QString hostForLink(const QString& host);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(const char* data, qsizetype size);

// The query read as HTML form data, in order of appearance. Keys and values are form-decoded; a
// part that does not decode is kept as written. Empty keys are skipped; a key without "=" has "".
// Values are decoded when asked for, so reading a few keys of a long query stays cheap.
class QueryParams {
public:
    QueryParams() = default;
    explicit QueryParams(const QString& query);

    // The last value of the key, the way a map built from the query would hold it.
    std::optional<QString> value(QStringView key) const;
    QString valueOr(QStringView key, const QString& fallback) const { return value(key).value_or(fallback); }
    bool contains(QStringView key) const;
    bool isEmpty() const { return m_items.empty(); }
    // Every pair, decoded, in order of appearance.
    std::vector<std::pair<QString, QString>> items() const;

private:
    struct Item {
        qsizetype keyStart, keyLength, valueStart, valueLength;
        std::optional<QString> decodedKey; // only when the key itself has escapes or "+"
    };
    QStringView keyOf(const Item& item) const;
    QString valueOf(const Item& item) const;

    QString m_query; // items hold offsets into it
    std::vector<Item> m_items;
};

} // namespace tarnix
