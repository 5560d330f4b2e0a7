#pragma once
// The main screen's report of the tab the user looks at: started and not awaited; at most one page
// view a day reaches the analytics service (LocationService::sendPageStatistics).
#include <QString>

class QWidget;

namespace tarnix {

class LocationService;

// Asks the interaction-recording analytics first (ClarityService) and passes the context window's
// size for a user record that has to be built.
void reportPageView(const QWidget* context, const QString& pageName, LocationService& location);
void reportPageView(const QWidget* context, const QString& pageName);

} // namespace tarnix
