/*
 * Stacks an icon, a text and an optional button in a centred column and colours them all in
 * restyle(). That runs against the given context during construction and against the view itself
 * after each later change of look. Without an action text the button's pointers stay null, which
 * setTexts() and restyle() test before touching them.
 */
#include "ui/empty_state_view.h"

#include "ui/icon_view.h"
#include "ui/look_follower.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnix {

QColor emptyStateTextColor(const Theme& theme) {
    return theme.isDark() ? kQuietGrey : kEmptyTextGrey;
}

QColor emptyStateIconColor(const Theme& theme) {
    return theme.isDark() ? kQuietGrey : kSubtitleGrey;
}

EmptyStateView::EmptyStateView(EmptyStateArgs args, QWidget* context, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // This stretch and the equal one at the end share the spare height, which keeps the content
    // centred.
    column->addStretch(1);

    m_icon = new ui::IconView(args.icon, 80, this);
    column->addWidget(m_icon, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    m_text = makeTextLabel(args.text, 16, 400, kSubtitleGrey, this);
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    column->addWidget(m_text);

    if (!args.actionText.isEmpty()) {
        column->addSpacing(24);
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("emptyStateAction"));
        button->setAccessibleName(args.actionText);
        // Icon and text laid out inside the button, so right-to-left layouts turn the pair round.
        auto* row = new QHBoxLayout(button);
        row->setContentsMargins(24, 12, 24, 12);
        row->setSpacing(8);
        auto* glyph = new ui::IconView(ui::Icon::EmptyViewAction, 18, button);
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(glyph);
        m_glyph = glyph;
        QLabel* label = makeTextLabel(args.actionText, 14, 500, kSubtitleGrey, button);
        label->setObjectName(QStringLiteral("emptyStateActionText"));
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label);
        m_actionText = label;
        m_button = button;
        restyle(context);
        // A push button sizes itself from its own text and icon, both unset here, not from a
        // layout inside it, so the row's size becomes its minimum. A style minimum of 64x40 and a
        // row of 120x36 would give 120x40.
        button->setMinimumSize(button->minimumSize().expandedTo(row->sizeHint()));
        // An empty action is left unconnected, as calling it would throw. The lambda keeps its own
        // copy because args ends with the constructor.
        if (args.onAction)
            connect(button, &QPushButton::clicked, this, [action = args.onAction] { action(); });
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    m_iconColor = args.iconColor;
    // The run inside the button branch came before m_iconColor was set; this one applies it, and
    // is the only run when there is no button.
    restyle(context);
    followLook(this, [this] { restyle(this); });
}

void EmptyStateView::setTexts(const QString& text, const QString& actionText) {
    m_text->setText(text);
    if (!m_button)
        return;
    m_button->setAccessibleName(actionText);
    m_actionText->setText(actionText);
}

void EmptyStateView::restyle(const QWidget* context) {
    const Theme& theme = themeOf(context ? context : this);
    m_icon->setColor(m_iconColor.value_or(emptyStateIconColor(theme)));
    setTextColor(m_text, emptyStateTextColor(theme));
    if (!m_button)
        return;
    const ButtonStyle style = filledButtonStyle(context ? context : this);
    // Read before apply() and merged afterwards, so the style cannot shrink the button below its
    // row.
    const QSize minimum = m_button->minimumSize();
    style.apply(m_button);
    m_button->setMinimumSize(minimum.expandedTo(style.minimumSize));
    m_glyph->setColor(style.foreground);
    setTextColor(m_actionText, style.foreground);
}

// The view has no parent yet: context only lends its look, and the caller must place the view.
EmptyStateView* emptyStateView(QWidget* context, EmptyStateArgs args) {
    return new EmptyStateView(std::move(args), context);
}

} // namespace tarnix
