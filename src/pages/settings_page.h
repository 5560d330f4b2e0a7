#pragma once
// The settings tab: start-up and connection switches, the TLS fragment and routing rows, language
// and theme, the version with its update check, the website, mail and policy rows, and the cache
// clearing button, in one scrolling column. The rules live in SettingsPageState; this draws them.
#include "pages/settings_page_state.h"
#include "ui/painted_marks.h"

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tarnix {

class FragmentSelector;
class ListTile;
class Providers;
class ProgressSpinner;
struct Theme;
namespace ui {
class IconView;
}

// A switch drawn as a track with a knob; it reports clicks and shows what it is told.
class ToggleSwitch : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    explicit ToggleSwitch(const Theme& theme, QWidget* parent = nullptr);
    bool isOn() const { return m_on; }
    void setOn(bool on);
    // Drawn as a disabled switch while it still reports clicks (its row says why it cannot change).
    void setDimmed(bool dimmed);
    bool isDimmed() const { return m_dimmed; }
    QSize sizeHint() const override { return {46, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_on = false;
    bool m_dimmed = false;
    QColor m_onColor;
    QColor m_offTrack;
    QColor m_knob;
    QColor m_disabled;
};

// A row with a title, a subtitle and a switch. The switch shows the row's value when the row is
// made, flips at once when the user flips it (before the change callback runs), and takes the row's
// value again only when a rebuild brings a value different from the previous one. A blocked row
// draws everything in the disabled colour, its switch does not change, and a tap anywhere on the
// row, its switch included, reports blockedTap().
class SwitchSettingTile : public QWidget {
    Q_OBJECT
public:
    using OnChanged = std::function<void(bool)>;
    SwitchSettingTile(const QString& title, const QString& subtitle, bool value, OnChanged onChanged,
                      const Theme& theme, QWidget* parent = nullptr);

    bool displayedValue() const { return m_displayed; }
    // The row rebuilt with this value.
    void setValue(bool value);
    // Shows the value whatever is shown now (a refused change put back).
    void resync(bool value);
    // What the user's flip does.
    void flip();

    void setBlocked(bool blocked);
    bool isBlocked() const { return m_blocked; }
    void setSubtitle(const QString& text, std::optional<QColor> color = {}, int weight = 400);

    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }
    ToggleSwitch* toggle() const { return m_switch; }

    // Tall enough for a subtitle that wraps.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void blockedTap();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyColors();

    QColor m_titleColor;
    QColor m_textColor;
    QColor m_disabledColor;
    OnChanged m_onChanged;
    bool m_rowValue;
    bool m_displayed;
    bool m_blocked = false;
    std::optional<QColor> m_subtitleColor;
    int m_subtitleWeight = 400;
    QLabel* m_title;
    QLabel* m_subtitle;
    ToggleSwitch* m_switch;
};

// A thin line with 8 of room above and below.
class SettingsDivider : public QWidget {
    Q_OBJECT
public:
    explicit SettingsDivider(const Theme& theme, QWidget* parent = nullptr);
};

// A row that opens a page (the forward arrow at its end); greyed, it only reports the tap.
class SettingsNavRow : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    SettingsNavRow(const QString& title, const QString& subtitle, const Theme& theme,
                   QWidget* parent = nullptr);
    void setGreyed(bool greyed);
    bool isGreyed() const { return m_greyed; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QColor m_titleColor;
    QColor m_textColor;
    QColor m_disabledColor;
    QColor m_pressColor;
    bool m_greyed = false;
    QLabel* m_title;
    QLabel* m_subtitle;
    ui::IconView* m_arrow;
};

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(Providers& providers, QWidget* parent = nullptr);
    SettingsPage(Providers& providers, SettingsServices services, SettingsPageTimings timings = {},
                 QWidget* parent = nullptr);
    ~SettingsPage() override;

    SettingsPageState& state() { return *m_state; }

    // The rows, for tests.
    QWidget* list() const { return m_body; }
    SwitchSettingTile* autoStartTile() const { return m_autoStart; }
    SwitchSettingTile* autoConnectTile() const { return m_autoConnect; }
    SwitchSettingTile* globalProxyTile() const { return m_globalProxy; }
    FragmentSelector* fragmentSelector() const { return m_fragment; }
    SettingsNavRow* customFilterRow() const { return m_customFilter; }
    ListTile* languageRow() const { return m_language; }
    ListTile* themeRow() const { return m_theme; }
    ListTile* versionRow() const { return m_version; }
    QPushButton* checkUpdateButton() const { return m_checkUpdate; }
    QPushButton* newVersionBadge() const { return m_badge; }
    ProgressSpinner* versionSpinner() const { return m_spinner; }
    ListTile* websiteRow() const { return m_website; }
    ListTile* mailRow() const { return m_mail; }
    ListTile* privacyRow() const { return m_privacy; }
    ListTile* termsRow() const { return m_terms; }
    QPushButton* clearCacheButton() const { return m_clearCache; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void scheduleRebuild();
    void refresh();
    QWidget* buildVersionAction();

    Providers& m_providers;
    SettingsServices m_services;
    SettingsPageState* m_state;
    bool m_started = false;
    bool m_rebuildQueued = false;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_body = nullptr;
    SwitchSettingTile* m_autoStart = nullptr;
    SwitchSettingTile* m_autoConnect = nullptr;
    SwitchSettingTile* m_globalProxy = nullptr;
    FragmentSelector* m_fragment = nullptr;
    SettingsNavRow* m_customFilter = nullptr;
    ListTile* m_language = nullptr;
    ListTile* m_theme = nullptr;
    ListTile* m_version = nullptr;
    QPushButton* m_checkUpdate = nullptr;
    QPushButton* m_badge = nullptr;
    ProgressSpinner* m_spinner = nullptr;
    ListTile* m_website = nullptr;
    ListTile* m_mail = nullptr;
    ListTile* m_privacy = nullptr;
    ListTile* m_terms = nullptr;
    QPushButton* m_clearCache = nullptr;
};

} // namespace tarnix
