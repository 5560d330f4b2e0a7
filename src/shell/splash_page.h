#pragma once
// The first page of the interface. For now it shows the program's name, its version and the
// "initializing" text; the start-up sequence of the splash comes with the shell.
#include "ui/page.h"

class QLabel;

namespace tarnix {

class Providers;

class SplashPage : public Page {
    Q_OBJECT
public:
    explicit SplashPage(Providers& providers, QWidget* parent = nullptr);
    void retranslate() override;

private:
    Providers& m_providers;
    QLabel* m_status;
};

} // namespace tarnix
