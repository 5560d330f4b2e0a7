#pragma once
#include "nodes/form_schema.h"

#include <QString>
#include <optional>

namespace tarnix {

// The add-server form's values for a share link, keyed by the field keys of the protocol's
// schema. nullopt for a scheme that has no form or an unexpected failure; an empty map when the
// protocol's reader refused the link (logged as a warning).
std::optional<FormValues> shareLinkToFormParams(const QString& link);

// One reader per protocol: the link as the user entered it -> form values; empty when the link
// class refuses the link. They never throw.
FormValues hysteria2FormParams(const QString& link);
FormValues wireGuardFormParams(const QString& link);
FormValues socksFormParams(const QString& link);
FormValues shadowsocksFormParams(const QString& link);
FormValues trojanFormParams(const QString& link);
FormValues vlessFormParams(const QString& link);
FormValues vmessFormParams(const QString& link);

} // namespace tarnix
