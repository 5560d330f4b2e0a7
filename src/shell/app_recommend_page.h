#pragma once
// The recommended-apps page, pushed by the home page.
#include "ui/page.h"

namespace tarnix {

class Providers;

class AppRecommendPage : public Page {
    Q_OBJECT
public:
    explicit AppRecommendPage(Providers& providers, QWidget* parent = nullptr);

private:
    Providers& m_providers;
};

} // namespace tarnix
