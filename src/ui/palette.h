#pragma once
// The program's fixed colours, each under the name of what it is for. The theme (ui/theme.h) turns
// some of them into its roles and generates the rest from the accent; everything else that paints
// a fixed colour takes it from here. Colours that differ only a little were each tuned for the
// contrast of the place they are used in: they keep their own values and names.
#include <QColor>

namespace tarnix {

// The accent: the theme's seed, links, the chosen option, a plain connect and information.
inline const QColor kAccentBlue{0x21, 0x96, 0xF3};

// Outcomes of toasts, snack bars, buttons and marks.
inline const QColor kSuccessGreen{0x4C, 0xAF, 0x50};
inline const QColor kWarningOrange{0xFF, 0x98, 0x00};
inline const QColor kFailureRed{0xF4, 0x43, 0x36};

// Latency bands between a success and a warning, and between a warning and a failure.
inline const QColor kLatencyFairGreen{0x8B, 0xC3, 0x4A};
inline const QColor kLatencySlowOrange{0xFF, 0x57, 0x22};
// The text of the "in use" mark on a node's tile, on a pale tint of the success green.
inline const QColor kInUseTextGreen{0x1B, 0x5E, 0x20};
// Subscriptions among the node sources and the ways of adding nodes.
inline const QColor kSubscriptionPurple{0x9C, 0x27, 0xB0};
// A stronger red: the splash page's start-up marks and retry button, the severe fragment preset.
inline const QColor kAlertRed{0xE5, 0x39, 0x35};
// The fragment preset for TCP mode.
inline const QColor kTcpModePurple{0x8E, 0x24, 0xAA};
// The cause under a failed connection, on a pale red box.
inline const QColor kErrorCauseRed{0xD3, 0x2F, 0x2F};
// The window's close button under the pointer, as the desktop's own close buttons look.
inline const QColor kCloseHoverRed{0xE8, 0x11, 0x23};

// Notices: the start of a notice tile's gradient and the light notice page's quote bar.
inline const QColor kNoticeBlue{0x1E, 0x88, 0xE5};
// The end of a notice tile's gradient and the globe of a node without a flag.
inline const QColor kSkyBlue{0x42, 0xA5, 0xF5};
// The notice page's markup: quote bars, code and links where the accent alone does not read.
inline const QColor kQuoteBarOnDark{0x64, 0xB5, 0xF6};
inline const QColor kCodeTextOnDark{0x81, 0xC7, 0x84};
inline const QColor kCodeTextOnLight{0x38, 0x8E, 0x3C};
inline const QColor kLinkOnLight{0x15, 0x65, 0xC0};

// The theme's fixed error roles.
inline const QColor kErrorOnLight{0xBA, 0x1A, 0x1A};
inline const QColor kOnErrorLight{0xFF, 0xFF, 0xFF};
inline const QColor kErrorOnDark{0xFF, 0xB4, 0xAB};
inline const QColor kOnErrorDark{0x69, 0x00, 0x05};

// Surfaces of each look.
inline const QColor kLightPage{0xF5, 0xF5, 0xF5};
inline const QColor kLightCard{0xFF, 0xFF, 0xFF};
inline const QColor kDarkPage{0x12, 0x12, 0x12};
inline const QColor kDarkSurface{0x2C, 0x2C, 0x2C};
// Dark cards, tiles, bars and panels.
inline const QColor kDarkCard{0x1E, 0x1E, 0x1E};
// Fills: the light look's input fields, empty pictures and code blocks.
inline const QColor kLightFill{0xEE, 0xEE, 0xEE};
// Fills: the dark look's input fields, empty pictures and code blocks, and its toasts.
inline const QColor kDarkFill{0x42, 0x42, 0x42};
// The light look's toasts, the splash page's product name, a counter badge behind dark text fields.
inline const QColor kInkGrey{0x33, 0x33, 0x33};
// Snack bars.
inline const QColor kSnackBarGrey{0x32, 0x32, 0x32};

// Greys by what they mark.
// Off, missing or idle: a broken picture, an empty filter, an untested node, a disabled preset.
inline const QColor kIdleGrey{0x9E, 0x9E, 0x9E};
// Quiet marks: secondary text and icons on dark, chevrons, the light look's switch track when off.
inline const QColor kQuietGrey{0xBD, 0xBD, 0xBD};
// Secondary text on light.
inline const QColor kSubtitleGrey{0x75, 0x75, 0x75};
// The text of an empty list on light.
inline const QColor kEmptyTextGrey{0x61, 0x61, 0x61};
// A picture not yet there, and the light info box's border.
inline const QColor kPlaceholderGrey{0xE0, 0xE0, 0xE0};
// The dark look's switch track when off.
inline const QColor kDarkOffTrack{0x5A, 0x5A, 0x5A};
// The splash page's failure detail and version.
inline const QColor kSplashDetailGrey{0x55, 0x55, 0x55};
inline const QColor kSplashVersionGrey{0x66, 0x66, 0x66};
// The window shown before the first page is ready: its name and version.
inline const QColor kPlaceholderNameInk{0x22, 0x22, 0x22};
inline const QColor kPlaceholderVersionInk{0x88, 0x88, 0x88};

// Translucent layers.
// The barrier behind a dialog or sheet: black at 54 %.
inline const QColor kModalBarrier{0, 0, 0, 138};
// The round controls on an ad's picture: black at 55 %.
inline const QColor kPictureControlBack{0, 0, 0, 140};
// The ring around an avatar: white at 80 %.
inline const QColor kAvatarRing{255, 255, 255, 204};

} // namespace tarnix
