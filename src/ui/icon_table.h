#pragma once

#include <QStringView>

#include <span>

namespace tarnix::ui {

// Every icon the interface shows, by meaning. Code names an icon only through this enumeration; the
// table below gives its glyph in the bundled Material icon font.
enum class Icon {
    // Where a node comes from
    SourceBuiltIn,
    SourceSubscription,
    SourceCloudflare,
    SourceCustom,
    // Shared widgets
    Globe,
    Close,
    OptionChevron,
    ForwardArrow,
    DownloadCount,
    AppVersion,
    BrokenImage,
    Error,
    CheckCircle,
    Check,
    Info,
    Paste,
    Save,
    // TLS fragment presets
    FragmentDisabled,
    FragmentStandard,
    FragmentAggressive,
    FragmentSevere,
    FragmentTcpMode,
    // Home page
    Connect,
    Disconnect,
    ConnectBusy,
    NoNodes,
    Upload,
    Download,
    AutoSelect,
    StopAutoSelect,
    SwitchNode,
    Apps,
    // Empty views and the policy page
    EmptyViewAction,
    Refresh,
    NoContent,
    NetworkError,
    Timeout,
    // Window and navigation
    WindowMinimize,
    WindowClose,
    ExitApp,
    Back,
    TabHome,
    TabHomeSelected,
    TabServers,
    TabServersSelected,
    TabSettings,
    TabSettingsSelected,
    // Servers page
    Filter,
    FilterActive,
    SortByName,
    SortByPingAscending,
    SortByPingDescending,
    TestLatency,
    Latency,
    Delete,
    Add,
    Edit,
    Cloudflare,
    NoResults,
    NoServers,
    Unchecked,
    PasswordShown,
    PasswordHidden,
    Subscriptions,
    // Ads and notices
    Timer,
    ImagePlaceholder,
    TapToLearnMore,
    NoticeArrow,
    // Settings, update and policy
    Warning,
    UpdateAvailable,
    NewVersion,
    Website,
    Email,
    ThemeSystem,
    ThemeLight,
    ThemeDark,
    ClearCache,
    DocumentVersion,
    DocumentDate,
};

// Filled draws the glyph as the font has it; Outlined draws only its rim, for the unselected form of
// icons that the font has in one style only.
enum class IconStyle { Filled, Outlined };

struct IconEntry {
    Icon icon;
    // Our own name, stable, used in the icon sheet and in messages.
    const char* name;
    // The code point the screen layouts give for this icon, in the icon font they were drawn with,
    // or 0 when they name the icon only in words. That font numbers its glyphs differently from the
    // bundled one, so this is a key for lookup only and never drawn.
    char32_t layoutCodePoint;
    const char* meaning;
    // The glyph in the bundled font: its ligature name and its code point.
    const char* glyph;
    char32_t codePoint;
    IconStyle style;
    // Points forward, so right-to-left layouts draw it mirrored.
    bool mirrored;
};

// All entries, in the order of the Icon enumeration.
std::span<const IconEntry> iconTable();
const IconEntry& iconEntry(Icon icon);
const IconEntry* iconByName(QStringView name);
const IconEntry* iconByLayoutCodePoint(char32_t codePoint);

} // namespace tarnix::ui
