/*
 * Fixes the shared tile's style to ListCard.
 */
#include "shell/ad_list_card.h"

namespace tarnix {

AdListCard::AdListCard(AdItem ad, QWidget* parent)
    : AdTile(std::move(ad), Style::ListCard, parent) {
    // Replaces the object name set by the base constructor.
    setObjectName(QStringLiteral("adListCard"));
}

} // namespace tarnix
