#pragma once
// The one decoration of every input of the program: a label above the field (" *" appended when the
// field is required), the hint inside it, a filled rounded box with an outline that turns the
// theme's primary colour on focus and red on error, optional leading and trailing icons, and an
// error line below.
//
//     InputDecoration d = fieldDecoration(this, {.label = t.address(), .hint = "example.com", .required =
//     true}); auto* field = new DecoratedField(d, new QLineEdit);   // takes the editor over
//     field->setErrorText(t.invalidAddress());              // red outline and the message below
//     field->setTrailingWidget(passwordToggle);             // any widget at the end of the box
#include "ui/icon_table.h"
#include "ui/painted_marks.h"
#include "ui/theme.h"

#include <QColor>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QHBoxLayout;

namespace tarnix {

namespace ui {
class IconView;
}

struct FieldDecorationArgs {
    QString label{};
    QString hint{};
    std::optional<ui::Icon> leadingIcon{};
    std::optional<ui::Icon> trailingIcon{};
    int radius = 12;
    bool required = false;
};

struct InputDecoration {
    // Empty: no label at all.
    QString labelText{};
    QString hintText{};
    std::optional<ui::Icon> leadingIcon{};
    std::optional<ui::Icon> trailingIcon{};
    int radius = 12;
    QMargins contentPadding{12, 8, 12, 8};
    bool filled = true;
    QColor fillColor{};
    QColor borderColor{};
    QColor focusedBorderColor{};
    QColor errorColor{0xF4, 0x43, 0x36};
    QColor labelColor{};
    QColor hintColor{};
    // Empty text hides a counter below the field; none leaves the editor's own.
    std::optional<QString> counterText{};
};

InputDecoration fieldDecoration(const QWidget* context, const FieldDecorationArgs& args);

// An editor (QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox, ...) inside the decoration.
class DecoratedField : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    DecoratedField(InputDecoration decoration, QWidget* editor, QWidget* parent = nullptr);

    QWidget* editor() const { return m_editor; }
    QLabel* label() const { return m_label; }
    QLabel* errorLabel() const { return m_error; }
    const InputDecoration& decoration() const { return m_decoration; }
    // The box around the editor, in this widget's coordinates, and the widget that holds it.
    QRect boxRect() const;
    QWidget* box() const { return m_box; }
    // The outline colour now: normal, focused or error.
    QColor currentBorderColor() const;

    void setErrorText(const QString& text);
    QString errorText() const;
    bool hasError() const { return !m_errorText.isEmpty(); }
    void setTrailingWidget(QWidget* widget);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    InputDecoration m_decoration;
    QPointer<QWidget> m_editor;
    QLabel* m_label = nullptr;
    QLabel* m_error = nullptr;
    QWidget* m_box = nullptr;
    QHBoxLayout* m_boxRow = nullptr;
    QPointer<QWidget> m_trailing;
    QString m_errorText;
    bool m_focused = false;
};

} // namespace tarnix
