#pragma once
#include "nodes/share_link_url.h"

#include <QString>
#include <QStringList>

namespace tarnix {

// Every problem of a link that was read, in words; empty when the core can use it.
QStringList validateShareLink(const ShareLinkUrl& link);
// The cheap yes/no pre-check run on every line of an import before the full rules.
bool quickValidateShareLink(const ShareLinkUrl& link);

QStringList validateFields(const ShareLinkUrl& link);
QStringList validateReality(const ShareLinkUrl& link, const QString& protocolName);
QStringList validateTransport(const ShareLinkUrl& link);

// The reason code of a refusal ("port_range", "missing_credentials", "invalid_uuid",
// "reality_incomplete", "flow_mismatch", "transport_incomplete", "unsupported_protocol",
// "invalid_address"), from a message of validateShareLink; "invalid_link" for any other text (a
// link that cannot be read).
QString refusalReasonOf(const QString& message);
// The reason of the first problem of a link; "invalid_link" when validateShareLink finds none.
QString refusalReasonOf(const ShareLinkUrl& link);

bool isDomainAddress(QStringView text);
bool isValidUuid(const std::optional<QString>& text);
bool isValidUuid(QStringView text);
bool isSupportedProtocol(const QString& protocolName);

} // namespace tarnix
