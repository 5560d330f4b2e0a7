#include "shell/ad_list_card.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarnix {

AdListCard::AdListCard(AdItem ad, QWidget* parent)
    : QWidget(parent)
    , m_ad(std::move(ad)) {
    setObjectName(QStringLiteral("adListCard"));
    auto* label = new QLabel(m_ad.content.text.value_or(QString()), this);
    label->setTextFormat(Qt::PlainText);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
}

} // namespace tarnix
