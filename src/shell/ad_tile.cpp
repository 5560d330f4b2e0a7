/*
 * Lays out and paints an ad tile, fits its text to the space and turns a tap into a page or a
 * link. The text is broken into lines by elideLines(), both for display and for working out the
 * height, so the two follow the same rules. A resize of the tile or of its label breaks the text
 * again and may raise the minimum height. Mouse events pass through the child widgets, so press
 * and release are judged by the tile alone.
 */
#include "shell/ad_tile.h"

#include "core/app_localizations.h"
#include "services/ad_url_launcher.h"
#include "ui/avatar_painter.h"
#include "ui/icon_view.h"
#include "ui/notice_detail_page.h"
#include "ui/page_stack.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace tarnix {

namespace {

constexpr int kRadius = 12;
constexpr int kPadding = 12;
constexpr int kSpacing = 12;
constexpr int kTextSize = 16;
constexpr int kMaxLines = 3;

// Walks from the widget itself up through its parents to the nearest page stack; null when there
// is none.
PageStack* stackOf(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* stack = qobject_cast<PageStack*>(w))
            return stack;
    return nullptr;
}

} // namespace

// Breaks the text as a layout of this width would and returns the lines joined by newlines. A
// width of zero or less, or an empty text, returns the text unchanged.
QString elideLines(const QString& text, const QFont& font, int width, int maxLines) {
    if (width <= 0 || text.isEmpty())
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList lines;
    int lastStart = 0;
    for (int i = 0; i < maxLines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        lastStart = line.textStart();
        lines << text.mid(line.textStart(), line.textLength());
    }
    // Asks for one line beyond the limit only to learn whether text is left over.
    const bool more = layout.createLine().isValid();
    layout.endLayout();
    if (more) {
        const QFontMetrics metrics(font);
        // The last line is rebuilt from its start to the end of the whole text, then cut. With
        // five lines' worth of text and a limit of three, lines one and two stay and the third
        // ends in an ellipsis.
        lines.last() = metrics.elidedText(text.mid(lastStart), Qt::ElideRight, width);
    }
    // The label draws the lines as broken here: it does not wrap by itself.
    for (QString& line : lines)
        line = line.trimmed();
    return lines.join(QLatin1Char('\n'));
}

AdTile::AdTile(AdItem ad, Style style, QWidget* parent)
    : QWidget(parent)
    , m_ad(std::move(ad))
    , m_style(style) {
    setObjectName(style == Style::Banner ? QStringLiteral("noticeTile") : QStringLiteral("adListCardTile"));
    setAttribute(Qt::WA_Hover);
    const Theme& theme = themeOf(parent);
    // isNotice() reads m_ad and m_style, which the initialiser list has already set.
    const QList<QColor> colors =
        isNotice() ? QList<QColor>{kNoticeBlue, kSkyBlue} : QList<QColor>{theme.primary};
    m_badge = new ui::AvatarView(ui::protocolBadgeSpec(labelText(), colors), kBadgeSize, this);
    m_badge->setObjectName(QStringLiteral("adLabelBadge"));
    m_badge->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_text = makeTextLabel(QString(), kTextSize, 400, theme.onSurface, this);
    m_text->setObjectName(QStringLiteral("adText"));
    m_text->setWordWrap(false);
    m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
    // With an ignored width hint, a long text cannot widen the row; the label takes what the badge
    // and arrow leave.
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The layout can resize the label apart from the tile, so its resize events are watched too.
    m_text->installEventFilter(this);

    auto* row = new QHBoxLayout(this);
    const int vertical = style == Style::ListCard ? 10 : 8;
    row->setContentsMargins(kPadding, vertical, kPadding, vertical);
    row->setSpacing(kSpacing);
    row->addWidget(m_badge, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    if (isTappable()) {
        m_arrow = new ui::IconView(ui::Icon::NoticeArrow, style == Style::ListCard ? 18 : 16, this);
        m_arrow->setObjectName(QStringLiteral("adArrow"));
        m_arrow->setColor(hintColor(theme));
        m_arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(m_arrow, 0, Qt::AlignVCenter);
    }
    // The list card shows by its pointer whether it can be tapped; the banner tile does not.
    if (style == Style::ListCard)
        setCursor(isTappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setMinimumHeight(kMinHeight);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Comes last because the width estimate depends on whether the arrow exists.
    elideText();
}

bool AdTile::isNotice() const {
    return m_style == Style::Banner ? bannerLabelIsNotice(m_ad) : listCardLabelIsNotice(m_ad);
}

QString AdTile::labelText() const {
    const AppLocalizations& texts = AppLocalizations::current();
    return isNotice() ? texts.noticeLabel() : texts.adLabel();
}

// Subtracts the margins, the badge and the gaps: without an arrow, 360 leaves 360 - (24 + 56 + 12)
// = 268. The floor of 40 keeps the result positive on very narrow tiles.
int AdTile::textWidthFor(int width) const {
    int used = 2 * kPadding + kBadgeSize + kSpacing;
    if (m_arrow)
        used += m_arrow->sizeHint().width() + kSpacing;
    return std::max(40, width - used);
}

void AdTile::elideText() {
    // The style sheet's font is the one drawn: measure with it.
    m_text->ensurePolished();
    const QString full = m_ad.content.text.value_or(QString());
    // The label's own width once laid out; before that, what the row will leave it.
    const int w = m_text->width() > 1 && m_text->isVisible() ? m_text->width()
                                                             : (width() > 0 ? textWidthFor(width()) : 260);
    const QString shown = elideLines(full, m_text->font(), w, kMaxLines);
    // Setting the text can start another layout and so another call here; the comparison ends that
    // cycle once the text is stable.
    if (shown != m_text->text()) {
        m_text->setText(shown);
        updateGeometry();
    }
    m_text->setToolTip(full);
}

int AdTile::heightForWidth(int width) const {
    m_text->ensurePolished();
    const QFontMetrics metrics(m_text->font());
    const QString shown =
        elideLines(m_ad.content.text.value_or(QString()), m_text->font(), textWidthFor(width), kMaxLines);
    const int lines = std::max<qsizetype>(1, shown.count(QLatin1Char('\n')) + 1);
    // Counts 1.5 font heights a line, less the extra half for one line. With a font height of 20,
    // three lines need 90 - 10 = 80, so a banner becomes 80 + 16 = 96 high; two lines need 50 + 16
    // = 66, and the badge's 56 + 16 = 72 wins.
    const int textHeight = int(std::ceil(lines * metrics.height() * 1.5 - metrics.height() * 0.5));
    const int vertical = m_style == Style::ListCard ? 20 : 16;
    return std::max({kMinHeight, kBadgeSize + vertical, textHeight + vertical});
}

QSize AdTile::sizeHint() const {
    return {360, heightForWidth(360)};
}

QSize AdTile::minimumSizeHint() const {
    const int vertical = m_style == Style::ListCard ? 20 : 16;
    return {kBadgeSize + 2 * kPadding + 40, std::max(kMinHeight, kBadgeSize + vertical)};
}

void AdTile::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elideText();
    // Layouts that ask only for the minimum still get every line of the text.
    const int needed = heightForWidth(width());
    // The height depends on the width alone, so the resize this may cause finds the same value and
    // stops.
    if (needed != minimumHeight())
        setMinimumHeight(needed);
}

bool AdTile::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_text && event->type() == QEvent::Resize)
        elideText();
    // The event is only observed; the label still receives it.
    return QWidget::eventFilter(watched, event);
}

void AdTile::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = themeOf(this);
    // The inset leaves room for the border, whose stroke lies half outside its path.
    QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (m_style == Style::ListCard) {
        // The card shrinks further, most at the bottom, because a widget cannot paint its shadow
        // beyond its own rectangle.
        box.adjust(2, 1, -2, -4);
        paintSoftShadow(p, box, kRadius, QColor(0, 0, 0, theme.isDark() ? 60 : 28), QPointF(0, 2), 6);
    }
    QPainterPath path;
    path.addRoundedRect(box, kRadius, kRadius);
    if (theme.isDark()) {
        p.fillPath(path, kDarkCard);
    } else {
        QLinearGradient faint(box.topLeft(), box.topRight());
        faint.setColorAt(0, withAlpha(theme.primary, 0.10));
        faint.setColorAt(1, withAlpha(theme.primary, 0.04));
        p.fillPath(path, kLightCard);
        // The tint is translucent and needs the opaque card colour painted first.
        p.fillPath(path, faint);
    }
    const double borderAlpha = m_style == Style::ListCard ? 0.25 : 0.12;
    p.setPen(QPen(withAlpha(theme.primary, borderAlpha), 1));
    p.drawPath(path);
    markSurface(p, box);
}

void AdTile::mousePressEvent(QMouseEvent* event) {
    // Only a left press on a tappable tile arms the tap. The event is accepted either way, so it
    // does not travel on to the parent.
    m_pressed = event->button() == Qt::LeftButton && isTappable();
    event->accept();
}

void AdTile::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // Releasing outside the tile cancels the tap. The flag is cleared before activate() runs, so
    // one press gives at most one activation.
    const bool tap = m_pressed && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (tap)
        activate();
}

void AdTile::activate() {
    // Repeated here because activate() is public and can be called without a mouse press.
    if (!isTappable())
        return;
    Q_EMIT activated();
    auto openLink = [](const QString& url) { AdUrlLauncher::open(url); };
    if (PageStack* stack = stackOf(this)) {
        ui::openNotice(*stack, m_ad, openLink);
        return;
    }
    // Outside a page stack only the link can be followed.
    if (noticeTapAction(m_ad) == NoticeTap::OpenLink)
        openLink(m_ad.content.url.value_or(QString()));
}

} // namespace tarnix
