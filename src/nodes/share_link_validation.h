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

bool isDomainAddress(QStringView text);
bool isValidUuid(const std::optional<QString>& text);
bool isValidUuid(QStringView text);
bool isSupportedProtocol(const QString& protocolName);

} // namespace tarnix
