#pragma once
// The root of the interface: the six providers, and under them the application's look (light or
// dark), its language and direction, and the page stack with the splash as first page. Whenever the
// theme or the locale notifies, both are put into effect again.
#include "app/app_providers.h"
#include "ui/interface_locale.h"
#include "ui/painted_marks.h"

#include <QWidget>
#include <functional>
#include <memory>

namespace tarnix {

class OverlayHost;
class Page;
class PageStack;
struct Theme;

class AppRootWidget : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    using FirstPage = std::function<Page*(Providers&)>;

    // The standard root: standard providers, the splash page first.
    explicit AppRootWidget(QWidget* parent = nullptr);
    AppRootWidget(ProviderFactories factories, FirstPage firstPage, QWidget* parent = nullptr);
    ~AppRootWidget() override;

    AppProviders& providers() { return *m_providers; }
    PageStack& pages() { return *m_stack; }
    OverlayHost& overlay() { return *m_overlay; }
    const InterfaceLocale& interfaceLocale() const { return m_locale; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTheme();
    void applyLocale();

    std::unique_ptr<AppProviders> m_providers;
    InterfaceLocale m_locale;
    PageStack* m_stack = nullptr;
    OverlayHost* m_overlay = nullptr;
    const Theme* m_theme = nullptr;
};

} // namespace tarnix
