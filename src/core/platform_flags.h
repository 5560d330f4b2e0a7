#pragma once

namespace tarnix {

// Facts about the platform the program is built for. It is built for the Windows desktop only, so
// the flags are fixed (also on the machines it is developed and tested on), and no code branches on
// another platform.
struct PlatformFlags {
    static constexpr bool isWindows = true;
    static constexpr bool isDesktop = true;
    static constexpr bool isMobile = false;
    static constexpr bool isAndroid = false;
    static constexpr bool isIOS = false;
    static constexpr bool isMacOS = false;
    static constexpr bool isLinux = false;
};

} // namespace tarnix
