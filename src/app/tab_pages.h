#pragma once
// The main screen's three tab pages as the program shows them: home, servers and settings.
namespace tarnix {

// Hands the real tab pages to the main screen; called once at start-up, before the splash opens it.
void installTabPages();

} // namespace tarnix
