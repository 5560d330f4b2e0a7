#pragma once
// Opens the link of an ad or notice outside the program. Links come from the service, so only
// http(s) addresses with a host and mailto addresses reach the desktop's opener; anything else is
// logged and dropped. The caller is never told the outcome.
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class AdUrlLauncher {
public:
    static QCoro::Task<void> open(std::optional<QString> url);
};

} // namespace tarnix
