/*
 * Decodes Base64 text through a lookup table that accepts both alphabets, and encodes text with
 * Qt's own encoder. decodeBase64Utf8 builds on decodeBase64Strict and adds a check of the bytes,
 * so both report failures through the same optional error text.
 */
#include "nodes/strict_base64.h"

#include "nodes/uri_parts.h"

#include <array>

namespace tarnix {

namespace {

// Entries that are no Base64 character stay -1, which the decoder takes as a refusal.
constexpr std::array<signed char, 128> makeTable() {
    std::array<signed char, 128> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = char(i);
        t['a' + i] = char(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = char(52 + i);
    t['+'] = 62;
    t['-'] = 62;
    t['/'] = 63;
    t['_'] = 63;
    return t;
}

constexpr auto kTable = makeTable();

} // namespace

std::optional<QByteArray> decodeBase64Strict(QStringView text, QString* error) {
    auto fail = [error](const QString& reason) -> std::optional<QByteArray> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    qsizetype len = text.size();
    int pads = 0;
    // At most two "=" are taken off; a further one stays in the text and makes the decoding fail.
    while (len > 0 && text[len - 1] == u'=' && pads < 2) {
        --len;
        ++pads;
    }
    // One leftover character carries only 6 bits, too few for a byte.
    if (len % 4 == 1)
        return fail(QStringLiteral("a single character in the last group"));
    // Padding, when written, must complete the last group exactly.
    if (pads > 0 && (len + pads) % 4 != 0)
        return fail(QStringLiteral("the padding does not complete the last group"));
    // Room for the whole bytes: "YWI=" has 3 characters left, so 3 * 3 / 4 = 2 bytes.
    QByteArray out(len * 3 / 4, Qt::Uninitialized);
    char* o = out.data();
    const char16_t* d = text.utf16();
    quint32 acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < len; ++i) {
        const char16_t c = d[i];
        const int v = c < 128 ? kTable[c] : -1;
        if (v < 0)
            return fail(QStringLiteral("invalid character at position ") + QString::number(i));
        // Older bits fall off the top of acc harmlessly, since at most 12 are pending at a time.
        acc = (acc << 6) | quint32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = char((acc >> bits) & 0xFF);
        }
    }
    out.truncate(o - out.constData());
    return out;
}

std::optional<QString> decodeBase64Utf8(QStringView text, QString* error) {
    const auto bytes = decodeBase64Strict(text, error);
    if (!bytes)
        return std::nullopt;
    // Checked first because QString::fromUtf8 would replace bad bytes instead of failing.
    if (!isValidUtf8(bytes->constData(), bytes->size())) {
        if (error)
            *error = QStringLiteral("the decoded bytes are not UTF-8");
        return std::nullopt;
    }
    return QString::fromUtf8(*bytes);
}

QString encodeBase64(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString encodeBase64Url(const QString& text) {
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace tarnix
