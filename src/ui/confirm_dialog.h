#pragma once
// The content of the confirm dialog in its three layouts, and of the loading dialog. Buttons are
// named (objectName) after what they do, so tests find and click them:
//   plain:        "cancelButton" (false), "confirmButton" (true)
//   deleteChoice: "closeButton" (false), "deleteInvalidNodesButton" (false, then onDeleteInvalid),
//                 "deleteAllNodesButton" (true)
//   testMethod:   "closeButton" (false), "tcpPingTestButton" (false, then onTcpPingTest),
//                 "realConnectionTestButton" (false, then onRealConnectionTest)
#include "ui/dialog_service.h"
#include "ui/painted_marks.h"

#include <QWidget>
#include <optional>

class QAbstractButton;
class QLabel;

namespace tarnix {

class ConfirmDialog : public QWidget {
    Q_OBJECT
public:
    enum class Layout { Plain, DeleteChoice, TestMethodChoice };
    static Layout layoutFor(const ConfirmDialogArgs& args);
    // The object name of a choice's button.
    static QString buttonName(ConfirmChoice choice);

    ConfirmDialog(ConfirmDialogArgs args, const Theme& theme, QWidget* parent = nullptr);

    Layout layout() const { return m_layout; }
    QAbstractButton* button(ConfirmChoice choice) const;
    // Presses a choice as the user would: closes the dialog with its value, then runs its action.
    // False when this layout has no such button.
    bool choose(ConfirmChoice choice);

private:
    QAbstractButton* addChoice(ConfirmChoice choice, const QString& text, QWidget* parent);

    ConfirmDialogArgs m_args;
    Layout m_layout;
};

class LoadingDialog : public QWidget {
    Q_OBJECT
public:
    LoadingDialog(const QString& message, const QString& detail, const Theme& theme,
                  QWidget* parent = nullptr);
    QLabel* messageLabel() const { return m_message; }
    QLabel* detailLabel() const { return m_detail; }

private:
    QLabel* m_message;
    QLabel* m_detail = nullptr;
};

// A turning arc that says "busy"; with a value (0 to 1) it stands still and shows that share.
class ProgressSpinner : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    ProgressSpinner(const QColor& color, int size = 36, QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(m_size, m_size); }
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor m_color;
    int m_size;
    int m_angle = 0;
    int m_timerId = 0;
    std::optional<double> m_value;
    void timerEvent(QTimerEvent* event) override;
};

} // namespace tarnix
