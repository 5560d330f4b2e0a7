#include "ui/empty_state_view.h"

#include "ui/icon_view.h"
#include "ui/shared_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnix {

namespace {

const QColor kGrey400{0xBD, 0xBD, 0xBD};
const QColor kGrey600{0x75, 0x75, 0x75};

} // namespace

EmptyStateView::EmptyStateView(EmptyStateArgs args, QWidget* context, QWidget* parent)
    : QWidget(parent) {
    const Theme& theme = themeOf(context ? context : parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);

    m_icon = new ui::IconView(args.icon, 80, this);
    m_icon->setColor(args.iconColor.value_or(kGrey400));
    column->addWidget(m_icon, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    m_text = makeTextLabel(args.text, 16, 400, theme.isDark() ? kGrey400 : kGrey600, this);
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    column->addWidget(m_text);

    if (!args.actionText.isEmpty()) {
        column->addSpacing(24);
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("emptyStateAction"));
        button->setAccessibleName(args.actionText);
        const ButtonStyle style = filledButtonStyle(context ? context : this);
        style.apply(button);
        // Icon and text laid out inside the button, so right-to-left layouts turn the pair round.
        auto* row = new QHBoxLayout(button);
        row->setContentsMargins(24, 12, 24, 12);
        row->setSpacing(8);
        auto* glyph = new ui::IconView(ui::Icon::EmptyViewAction, 18, button);
        glyph->setColor(style.foreground);
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(glyph);
        QLabel* label = makeTextLabel(args.actionText, 14, 500, style.foreground, button);
        label->setObjectName(QStringLiteral("emptyStateActionText"));
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label);
        button->setMinimumSize(button->minimumSize().expandedTo(row->sizeHint()));
        if (args.onAction)
            connect(button, &QPushButton::clicked, this, [action = args.onAction] { action(); });
        m_button = button;
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
}

EmptyStateView* emptyStateView(QWidget* context, EmptyStateArgs args) {
    return new EmptyStateView(std::move(args), context);
}

} // namespace tarnix
