#pragma once
// One ad or notice as a rounded tile: its label badge (notice or ad), its text in up to three lines
// and, when a tap does something, a trailing arrow. The banner and the servers list's card share it;
// they differ in what counts as a notice, in the border, shadow and arrow size.
#include "sources/ad_item.h"
#include "ui/painted_marks.h"

#include <QWidget>

class QLabel;

namespace tarnix {

namespace ui {
class AvatarView;
class IconView;
} // namespace ui

class AdTile : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    enum class Style { Banner, ListCard };
    static constexpr int kMinHeight = 60;
    static constexpr int kBadgeSize = 56;

    AdTile(AdItem ad, Style style, QWidget* parent = nullptr);

    const AdItem& ad() const { return m_ad; }
    Style style() const { return m_style; }
    bool isNotice() const;
    bool isTappable() const { return isTappableAd(m_ad); }
    // The label on the badge: the text of "noticeLabel" or "adLabel".
    QString labelText() const;
    ui::AvatarView* badge() const { return m_badge; }
    QLabel* textLabel() const { return m_text; }
    ui::IconView* arrow() const { return m_arrow; }

    // What a tap does: the notice page pushed on the page stack for a body, else the link.
    void activate();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void activated();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void elideText();
    int textWidthFor(int width) const;

    AdItem m_ad;
    Style m_style;
    ui::AvatarView* m_badge;
    QLabel* m_text;
    ui::IconView* m_arrow = nullptr;
    bool m_pressed = false;
};

// Cuts a text to at most maxLines lines of the width, the last one ending with an ellipsis.
QString elideLines(const QString& text, const QFont& font, int width, int maxLines);

} // namespace tarnix
