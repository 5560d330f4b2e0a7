#pragma once
// The settings page's two choice dialogs: the interface languages with their flags, and the three
// theme modes. A row closes its dialog with its value (the locale text, or the mode's index); the
// cancel button closes it without one.
#include "core/supported_languages.h"
#include "ui/icon_table.h"
#include "ui/painted_marks.h"
#include "ui/theme.h"
#include "ui/theme_provider.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;

namespace tarnix {

namespace ui {
class IconView;
}

// Whether a language row is the current language: the same language and country codes, both in
// their canonical form (LocaleId replaces old codes such as "in" or "iw" on construction).
bool isLanguageSelected(const LanguageEntry& entry, const LocaleId& current);

// The look both option rows share: a rounded box that is filled and framed when selected, with a
// check mark at its end.
class SettingsOptionRow : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    SettingsOptionRow(bool selected, const Theme& theme, QWidget* parent = nullptr);
    bool isSelectedOption() const { return m_selected; }
    ui::IconView* check() const { return m_check; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Lays the leading view and the texts out in front of the check mark.
    void setContent(QWidget* leading, QWidget* texts);

private:
    bool m_selected;
    QColor m_fill;
    QColor m_border;
    ui::IconView* m_check = nullptr;
};

class LanguageOptionRow : public SettingsOptionRow {
    Q_OBJECT
public:
    LanguageOptionRow(const LanguageEntry& entry, bool selected, const Theme& theme,
                      QWidget* parent = nullptr);
    LocaleId locale() const { return m_locale; }
    QLabel* nativeNameLabel() const { return m_native; }
    QLabel* englishNameLabel() const { return m_english; }
    // The country whose flag the row shows ("US" when the locale names none).
    QString flagCountry() const { return m_flagCountry; }

private:
    LocaleId m_locale;
    QString m_flagCountry;
    QLabel* m_native;
    QLabel* m_english;
};

class ThemeOptionRow : public SettingsOptionRow {
    Q_OBJECT
public:
    ThemeOptionRow(ThemeMode mode, const QString& label, ui::Icon icon, bool selected, const Theme& theme,
                   QWidget* parent = nullptr);
    ThemeMode mode() const { return m_mode; }
    QLabel* label() const { return m_label; }

private:
    ThemeMode m_mode;
    QLabel* m_label;
};

class LanguageDialog : public QWidget {
    Q_OBJECT
public:
    LanguageDialog(const LocaleId& current, const Theme& theme, QWidget* parent = nullptr);
    QList<LanguageOptionRow*> rows() const { return m_rows; }
    QPushButton* cancelButton() const { return m_cancel; }
    QScrollArea* list() const { return m_scroll; }
    // Half the window's height, as the page gives it.
    void setFixedListHeight(int height);

private:
    QList<LanguageOptionRow*> m_rows;
    QPushButton* m_cancel;
    QScrollArea* m_scroll;
};

class ThemeDialog : public QWidget {
    Q_OBJECT
public:
    ThemeDialog(ThemeMode current, const Theme& theme, QWidget* parent = nullptr);
    QList<ThemeOptionRow*> rows() const { return m_rows; }
    QPushButton* cancelButton() const { return m_cancel; }

private:
    QList<ThemeOptionRow*> m_rows;
    QPushButton* m_cancel;
};

} // namespace tarnix
