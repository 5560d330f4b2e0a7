/*
 * Holds one constant row for each icon, tying it to a name, a meaning, a glyph and a drawing
 * style, and answers lookups in those rows. The rows stand in the order of the enumeration, which
 * is checked while compiling, so finding a row by its Icon is plain indexing. Lookups by name or
 * by layout code point walk the rows from the top and return null when none fits. Drawing takes
 * the glyph's code point, the style and the mirrored flag from the row. Nothing here changes at
 * run time, so the spans, references and pointers handed out stay valid and are not to be freed.
 */
#include "ui/icon_table.h"

#include <QString>

namespace tarnix::ui {
namespace {

// Short names that keep the rows compact; the unnamed namespace keeps them out of other source
// files. A filled entry has the whole glyph painted, which suits the many icons with a single
// form.
constexpr auto F = IconStyle::Filled;
// Used by the unselected tabs, which share their glyph with the selected form: TabHome and
// TabHomeSelected both name 0xE88A, and only the style tells them apart on screen. Changing O to F
// in such a row would make the two states look the same.
constexpr auto O = IconStyle::Outlined;

// icon, name, layout code point (0: named in words only), meaning, glyph, its code point, style, mirrored.
// Layout code points are written as the layouts give them (hexadecimal or decimal). Several icons share a
// glyph where their meanings coincide on screen; each keeps its own entry so that one can change alone.
constexpr IconEntry kIcons[] = {
    {Icon::SourceBuiltIn, "source_built_in", 0xE6C6, "Node of the built-in subscription", "verified", 0xEF76,
     F, false},
    {Icon::SourceSubscription, "source_subscription", 0xE544, "Node of a subscription the user added",
     "rss_feed", 0xE0E5, F, false},
    {Icon::SourceCloudflare, "source_cloudflare", 0xE3AB, "Cloudflare node found by the address test",
     "cloud", 0xE2BD, F, false},
    {Icon::SourceCustom, "source_custom", 0xE57F, "Node the user added by hand", "person", 0xE7FD, F, false},
    {Icon::Globe, "globe", 0xE4F0, "Globe in place of a flag that is not drawn yet", "public", 0xE80B, F,
     false},
    {Icon::Close, "close", 0xE16A, "Close a dialog, sheet or ad", "close", 0xE5CD, F, false},
    {Icon::OptionChevron, "option_chevron", 0xE09C, "Forward chevron at the end of an option tile",
     "arrow_forward_ios", 0xE5E1, F, true},
    {Icon::ForwardArrow, "forward_arrow", 0xE15F,
     "Forward arrow of a row that opens a page (also the TLS fragment row)", "chevron_right", 0xE5CC, F,
     true},
    {Icon::DownloadCount, "download_count", 0xF3EC, "Download count of a recommended app", "file_download",
     0xE2C4, F, false},
    {Icon::AppVersion, "app_version", 0xEFF2, "Version of a recommended app", "tag", 0xE9EF, F, false},
    {Icon::BrokenImage, "broken_image", 0xEEFF, "Picture that could not be loaded", "broken_image", 0xE3AD, F,
     false},
    {Icon::Error, "error", 0xE238, "Error: a failed operation or an unreadable document", "error_outline",
     0xE001, F, false},
    {Icon::CheckCircle, "check_circle", 0xE159, "Selected or connected: a tick in a disc", "check_circle",
     0xE86C, F, false},
    {Icon::Check, "check", 0xE156, "Tick of the selected choice in a list", "check", 0xE5CA, F, false},
    {Icon::Info, "info", 0xE33D, "Information or a hint", "info_outline", 0xE88F, F, false},
    {Icon::Paste, "paste", 0xE192, "Paste from the clipboard", "content_paste", 0xE14F, F, false},
    {Icon::Save, "save", 0xE550, "Save", "save", 0xE161, F, false},
    {Icon::FragmentDisabled, "fragment_disabled", 0xE0E1, "TLS fragment preset: off", "block", 0xE14B, F,
     false},
    {Icon::FragmentStandard, "fragment_standard", 0xE596, "TLS fragment preset: standard", "shield", 0xE9E0,
     F, false},
    {Icon::FragmentAggressive, "fragment_aggressive", 0xE569, "TLS fragment preset: aggressive", "security",
     0xE32A, F, false},
    {Icon::FragmentSevere, "fragment_severe", 0xE2DA, "TLS fragment preset: severe", "gpp_maybe", 0xF014, F,
     false},
    {Icon::FragmentTcpMode, "fragment_tcp_mode", 0xE424, "TLS fragment preset: split the first TCP packet",
     "network_check", 0xE640, F, false},
    {Icon::Connect, "connect", 984412, "Connect button while not connected: tap to connect",
     "power_settings_new", 0xE8AC, F, false},
    {Icon::Disconnect, "disconnect", 984413, "Connect button while connected: tap to disconnect", "power",
     0xE63C, F, false},
    {Icon::ConnectBusy, "connect_busy", 58927, "Connect button while connecting or disconnecting (spins)",
     "autorenew", 0xE863, F, false},
    {Icon::NoNodes, "no_nodes", 57714, "No node yet: fetch Cloudflare nodes", "cloud_download", 0xE2C0, F,
     false},
    {Icon::Upload, "upload", 59029, "Uploaded traffic", "upload", 0xF09B, F, false},
    {Icon::Download, "download", 57857, "Downloaded traffic", "download", 0xF090, F, false},
    {Icon::AutoSelect, "auto_select", 58003, "Pick the fastest node automatically", "auto_awesome", 0xE65F, F,
     false},
    {Icon::StopAutoSelect, "stop_auto_select", 63467, "Stop the running automatic pick", "stop_circle",
     0xEF71, F, false},
    {Icon::SwitchNode, "switch_node", 58785, "Switch to another node", "swap_horiz", 0xE8D4, F, false},
    {Icon::Apps, "apps", 57487, "Recommended apps; stands in for an app's missing icon", "apps", 0xE5C3, F,
     false},
    {Icon::EmptyViewAction, "empty_view_action", 0xE047, "Action button of the empty view", "add", 0xE145, F,
     false},
    {Icon::Refresh, "refresh", 0xE514, "Load again or retry", "refresh", 0xE5D5, F, false},
    {Icon::NoContent, "no_content", 0xEE93, "Document without content", "article", 0xEF42, F, false},
    {Icon::NetworkError, "network_error", 0xE6EB, "Failure: network unreachable", "wifi_off", 0xE648, F,
     false},
    {Icon::Timeout, "timeout", 0xE667, "Failure: timed out", "timer_off", 0xE426, F, false},
    {Icon::WindowMinimize, "window_minimize", 0, "Title bar: minimise the window", "remove", 0xE15B, F,
     false},
    {Icon::WindowClose, "window_close", 0, "Title bar: close the window", "close", 0xE5CD, F, false},
    {Icon::ExitApp, "exit_app", 0, "Title of the exit dialog", "exit_to_app", 0xE879, F, true},
    {Icon::Back, "back", 0, "Back to the page before", "arrow_back", 0xE5C4, F, true},
    {Icon::TabHome, "tab_home", 0, "Home tab, not selected", "home", 0xE88A, O, false},
    {Icon::TabHomeSelected, "tab_home_selected", 0, "Home tab, selected", "home", 0xE88A, F, false},
    {Icon::TabServers, "tab_servers", 0, "Servers tab, not selected", "dns", 0xE875, O, false},
    {Icon::TabServersSelected, "tab_servers_selected", 0, "Servers tab, selected", "dns", 0xE875, F, false},
    {Icon::TabSettings, "tab_settings", 0, "Settings tab, not selected", "settings", 0xE8B8, O, false},
    {Icon::TabSettingsSelected, "tab_settings_selected", 0, "Settings tab, selected", "settings", 0xE8B8, F,
     false},
    {Icon::Filter, "filter", 0, "Node-type filter of the server list, no filter set", "filter_list", 0xE152,
     F, false},
    {Icon::FilterActive, "filter_active", 0, "Node-type filter of the server list while a filter is set",
     "filter_alt", 0xEF4F, F, false},
    {Icon::SortByName, "sort_by_name", 0, "Server list sorted by name", "sort_by_alpha", 0xE053, F, false},
    {Icon::SortByPingAscending, "sort_by_ping_ascending", 0, "Server list sorted by latency, fastest first",
     "arrow_upward", 0xE5D8, F, false},
    {Icon::SortByPingDescending, "sort_by_ping_descending", 0, "Server list sorted by latency, slowest first",
     "arrow_downward", 0xE5DB, F, false},
    {Icon::TestLatency, "test_latency", 0, "Test the latency of the listed nodes", "network_ping", 0xEBCA, F,
     false},
    {Icon::Latency, "latency", 0, "A node's measured latency", "speed", 0xE9E4, F, false},
    {Icon::Delete, "delete", 0, "Delete nodes", "delete", 0xE872, F, false},
    {Icon::Add, "add", 0, "Add a server", "add", 0xE145, F, false},
    {Icon::Edit, "edit", 0, "Edit a node", "edit", 0xE3C9, F, false},
    {Icon::Cloudflare, "cloudflare", 0, "Cloudflare nodes: the address test and its dialog", "cloud", 0xE2BD,
     F, false},
    {Icon::NoResults, "no_results", 0, "No node matches the filter", "search_off", 0xEA76, F, false},
    {Icon::NoServers, "no_servers", 0, "The server list is empty", "dns", 0xE875, F, false},
    {Icon::Unchecked, "unchecked", 0, "A choice that is not selected (an empty ring)",
     "radio_button_unchecked", 0xE836, F, false},
    {Icon::PasswordShown, "password_shown", 0, "Secret field shows its text: tap to hide", "visibility_off",
     0xE8F5, F, false},
    {Icon::PasswordHidden, "password_hidden", 0, "Secret field hides its text: tap to show", "visibility",
     0xE8F4, F, false},
    {Icon::Subscriptions, "subscriptions", 0, "Subscription management", "subscriptions", 0xE064, F, false},
    {Icon::Timer, "timer", 0, "Seconds left before an ad can be closed", "timer", 0xE425, F, false},
    {Icon::ImagePlaceholder, "image_placeholder", 0, "Ad without a picture", "image", 0xE3F4, F, false},
    {Icon::TapToLearnMore, "tap_to_learn_more", 0, "Tap the ad to learn more", "touch_app", 0xE913, F, false},
    {Icon::NoticeArrow, "notice_arrow", 0, "Trailing arrow of a tappable notice", "arrow_forward", 0xE5C8, F,
     true},
    {Icon::Warning, "warning", 0, "Warning: an update that must be installed", "warning_amber", 0xF083, F,
     false},
    {Icon::UpdateAvailable, "update_available", 0, "Title of the update dialog", "system_update", 0xE62A, F,
     false},
    {Icon::NewVersion, "new_version", 0, "Badge of a newer version", "new_releases", 0xE031, F, false},
    {Icon::Website, "website", 0, "Official website", "language", 0xE894, F, false},
    {Icon::Email, "email", 0, "Contact e-mail", "email", 0xE0BE, F, false},
    {Icon::ThemeSystem, "theme_system", 0, "Theme follows the system", "brightness_auto", 0xE1AB, F, false},
    {Icon::ThemeLight, "theme_light", 0, "Light theme", "light_mode", 0xE518, F, false},
    {Icon::ThemeDark, "theme_dark", 0, "Dark theme", "dark_mode", 0xE51C, F, false},
    {Icon::ClearCache, "clear_cache", 0, "Clear the cache", "cleaning_services", 0xF0FF, F, false},
    {Icon::DocumentVersion, "document_version", 0, "Version of a policy document", "tag", 0xE9EF, F, false},
    {Icon::DocumentDate, "document_date", 0, "Last change of a policy document", "update", 0xE923, F, false},
};

// Compares the enumerator in each row with the row's index. With Globe (4) and Close (5) swapped,
// index 4 would hold the value 5 and the result would be false. A row left out in the middle
// shifts the following ones down and fails in the same way, and so does a repeated row. It is
// constexpr so that the assertion below can run it during compilation, at no cost at start-up.
constexpr bool inEnumOrder() {
    // The bound is the number of rows, not of enumerators, so rows missing at the very end go
    // unnoticed by this loop; the size assertion below covers that case.
    for (std::size_t i = 0; i < std::size(kIcons); ++i)
        if (static_cast<std::size_t>(kIcons[i].icon) != i)
            return false;
    return true;
}
// iconEntry() relies on this order: without it, an Icon would silently fetch the row of another
// one, with the wrong glyph and meaning. A new enumerator therefore needs its row at the same
// position in the table.
static_assert(inEnumOrder(), "the icon table must list every icon once, in the order of the enumeration");
// DocumentDate is the last enumerator, with the value 78, so the table must have 79 rows. Dropping
// its row would still pass the order check but leaves 78 rows and stops the build here. When an
// icon is appended after DocumentDate, this line has to name the new last one.
static_assert(std::size(kIcons) == static_cast<std::size_t>(Icon::DocumentDate) + 1,
              "every icon needs an entry");

} // namespace

// For callers that go through all the icons. The span only refers to the table and copies no row,
// and the index of an element equals the numeric value of its icon.
std::span<const IconEntry> iconTable() {
    return kIcons;
}

// Takes constant time, unlike the two searches below, and so suits drawing code that asks on each
// paint. It returns a reference because a declared icon has a row by the assertions above. The
// argument must be a declared enumerator: there is no range check, so a number cast to Icon has to
// be checked by the caller first.
const IconEntry& iconEntry(Icon icon) {
    return kIcons[static_cast<std::size_t>(icon)];
}

// Matches the program's own name, not the name of the glyph: "exit_app" finds ExitApp, while its
// glyph name "exit_to_app" gives null. The comparison is exact and case-sensitive, and an empty
// name matches no row.
const IconEntry* iconByName(QStringView name) {
    for (const IconEntry& entry : kIcons)
        if (name == QLatin1String(entry.name))
            return &entry;
    // An unknown name is an ordinary result, so callers must test the pointer before using it.
    return nullptr;
}

// Expects the number from the layouts, not the one of the bundled glyph: 0xE16A finds Close, while
// 0xE5CD, the glyph drawn for it, finds nothing. Hexadecimal and decimal notation are the same
// key, so 0xE172 finds NoNodes, written as 57714. Some keys, such as 984412, exceed 16 bits and
// need the full char32_t.
const IconEntry* iconByLayoutCodePoint(char32_t codePoint) {
    // Zero marks rows without a layout code point. Without this test the search would return the
    // first of them, WindowMinimize, as if it had been asked for.
    if (codePoint == 0)
        return nullptr;
    // The first match wins. The nonzero layout code points differ from one another at present; if
    // two rows came to share one, only the earlier could be found this way.
    for (const IconEntry& entry : kIcons)
        if (entry.layoutCodePoint == codePoint)
            return &entry;
    return nullptr;
}

} // namespace tarnix::ui
