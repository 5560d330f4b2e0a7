#pragma once
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace tarnix {

// Masks secrets before a text reaches a log. Every function is total: it never throws, and input it
// cannot read is masked whole rather than passed through. Applying a function twice gives the same
// text as applying it once, so a caller may redact a text that the logger will redact again.
//
// The mask is the text "***". A user id keeps its first 8 characters ("a3482e88***"), enough to tell
// two nodes apart in a log without revealing the id.

inline constexpr auto kRedactionMask = "***";

// "a3482e88-…" -> "a3482e88***". An id of 8 characters or fewer is masked whole ("***"): keeping its
// first 8 would keep all of it. An empty id stays empty.
QString redactUserId(const QString& id);

// A share link of any supported scheme (vmess, vless, trojan, ss, socks, hysteria2, hy2, wireguard,
// wg) or any other URL. The user part becomes "***" (a UUID user part keeps its first 8 characters),
// the values of secret query keys ("password", "pbk", "sid", "privateKey", "publicKey",
// "presharedKey", "obfs-password", "auth", …) become "***"; host, port, path, the other query values
// and the name after "#" stay. A vmess link's Base64 JSON is shown decoded with its "id" and
// "password" masked; a payload that does not decode becomes "vmess://***". Legacy ss links
// (Base64 of "method:password@host:port") are shown decoded with the user part masked.
QString redactLink(const QString& link);

// A request URL: user info and every query value masked, scheme, host, port, path and query keys
// kept, the fragment dropped. "https://h/p?t=1&key=x" -> "https://h/p?t=***&key=***".
QString redactUrl(const QUrl& url);
QString redactUrl(const QString& url);

// A core configuration: the values of secret keys anywhere in the tree ("id" keeps its first 8
// characters; "password", "pass", "secretKey", "privateKey", "publicKey", "preSharedKey", "auth",
// "psk", "shortId(s)", …) are masked; everything else, and the key order, stays.
nlohmann::ordered_json redactConfig(const nlohmann::ordered_json& config);
// The same for JSON text, answered as compact JSON. Text that does not parse as JSON (a template
// with comments, a cut configuration) gets the same keys masked where they appear as "key": value.
QString redactConfig(const QString& jsonText);

// Free text such as a log message: every share link or URL in it is redacted as redactLink does,
// and every "secretKey": value pair of embedded JSON is masked. The logger applies this to every
// entry as a last line of defence; callers still redact what they log.
QString redactText(const QString& text);

} // namespace tarnix
