#pragma once

namespace tarnix {

// The session-recording analytics, which exists only on mobile platforms.
class ClarityService {
public:
    // Always false here; writes one DEBUG line.
    static bool isSupported();
};

} // namespace tarnix
