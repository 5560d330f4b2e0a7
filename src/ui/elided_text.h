#pragma once
// One line cut with an ellipsis to a width, the ellipsis at the end that the text itself reads
// towards: a Latin name in a right-to-left row ends in "…" on its right, an Arabic one in a
// left-to-right row on its left. The ellipsis is a neutral mark that takes the direction of the
// paragraph around it, so a mark of the text's own direction stands beside it (one in the middle
// stands between the text's own letters already).
#include <QChar>
#include <QFontMetricsF>
#include <QString>

namespace tarnix::ui {

inline QString elidedInOwnDirection(const QString& text, const QFontMetricsF& metrics, qreal width,
                                    Qt::TextElideMode mode = Qt::ElideRight) {
    const QString cut = metrics.elidedText(text, mode, width);
    if (cut == text || mode == Qt::ElideNone || mode == Qt::ElideMiddle)
        return cut;
    const QChar own = text.isRightToLeft() ? QChar(0x200F) : QChar(0x200E);
    return mode == Qt::ElideRight ? QString(cut + own) : QString(own + cut);
}

} // namespace tarnix::ui
