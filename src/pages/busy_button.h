#pragma once
// A button that shows a small turning arc instead of its label while its action runs, and is
// disabled meanwhile.
#include "ui/painted_marks.h"

#include <QPushButton>
#include <QString>

class QTimer;

namespace tarnix {

class BusyButton : public QPushButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    explicit BusyButton(const QString& text, QWidget* parent = nullptr);

    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }
    void setLabel(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_label;
    bool m_busy = false;
    int m_angle = 0;
    QTimer* m_turn;
};

} // namespace tarnix
