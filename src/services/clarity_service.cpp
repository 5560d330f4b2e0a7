/*
 * Answers each support query with a fixed false, after writing one debug line.
 */
#include "services/clarity_service.h"

#include "core/app_logger.h"

namespace tarnix {

bool ClarityService::isSupported() {
    AppLogger::instance().debug(QStringLiteral("Clarity 仅支持移动平台，当前平台不启用"),
                                QStringLiteral("ClarityService"));
    return false;
}

} // namespace tarnix
