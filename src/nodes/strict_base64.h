#pragma once
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

namespace tarnix {

// Strict Base64: the standard and the URL-safe alphabet (either, or mixed), padding optional but
// only at the end; any other character (white space included) fails. nullopt on failure.
std::optional<QByteArray> decodeBase64Strict(QStringView text);
// The same, then the bytes must be valid UTF-8.
std::optional<QString> decodeBase64Utf8(QStringView text);

} // namespace tarnix
