#pragma once
// One ad among the rows of the servers list: the banner's tile with a stronger border, a soft
// shadow and an 18 px arrow; labelled a notice only when it has a body; a hand pointer when a tap
// does something.
#include "shell/ad_tile.h"

namespace tarnix {

class AdListCard : public AdTile {
    Q_OBJECT
public:
    explicit AdListCard(AdItem ad, QWidget* parent = nullptr);
};

} // namespace tarnix
