#pragma once
// The settings row of the TLS fragment preset and its picker sheet. The row shows the chosen preset;
// a tap while connected only says to disconnect first, otherwise the sheet of the five presets
// opens and a choice is saved for the next connect.
#include "ui/icon_table.h"
#include "ui/painted_marks.h"

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;

namespace tarnix {

class AppLocalizations;
class ConnectionProvider;
class PreferencesStore;
struct Theme;
namespace ui {
class IconView;
}

// How a preset looks in the picker: its icon and accent colour.
struct FragmentPresetLook {
    ui::Icon icon;
    QColor accent;
};
FragmentPresetLook fragmentPresetLook(const QString& id);

// The row's texts for the chosen preset (none: never chosen). An enabled preset adds its name to the
// title, and its subtitle is highlighted.
struct FragmentTileTexts {
    QString title;
    QString subtitle;
    bool highlighted = false;
};
FragmentTileTexts fragmentTileTexts(const std::optional<QString>& selected, const AppLocalizations& texts);

// One card of the picker.
class FragmentPresetCard : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    FragmentPresetCard(const QString& id, bool selected, const Theme& theme, QWidget* parent = nullptr);
    QString presetId() const { return m_id; }
    bool isSelectedPreset() const { return m_selected; }
    QLabel* titleLabel() const { return m_title; }
    ui::IconView* check() const { return m_check; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_id;
    bool m_selected;
    QColor m_accent;
    QLabel* m_title;
    ui::IconView* m_check = nullptr;
};

// The sheet's content: a drag handle, the title and one card per preset in picker order. A card
// closes the sheet with its preset id.
class FragmentPickerSheet : public QWidget {
    Q_OBJECT
public:
    FragmentPickerSheet(const std::optional<QString>& selected, const Theme& theme,
                        QWidget* parent = nullptr);
    QList<FragmentPresetCard*> cards() const;
};

class FragmentSelector : public QWidget {
    Q_OBJECT
public:
    explicit FragmentSelector(ConnectionProvider& connection, PreferencesStore* store = nullptr,
                              QWidget* parent = nullptr);

    std::optional<QString> selectedPreset() const { return m_selected; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }
    ui::IconView* arrow() const { return m_icon; }
    // Whether the row is drawn greyed out (a connection is up).
    bool isGreyed() const { return m_greyed; }

    // What a tap does.
    void tap();
    QCoro::Task<void> showPresetPicker();
    QCoro::Task<void> onPresetChosen(QString id);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void loadSelectedPreset();
    void refresh();
    PreferencesStore& store() const;

    QPointer<ConnectionProvider> m_connection;
    PreferencesStore* m_store;
    std::optional<QString> m_selected;
    bool m_greyed = false;
    ui::IconView* m_icon;
    QLabel* m_title;
    QLabel* m_subtitle;
};

} // namespace tarnix
