#pragma once
#include <QAbstractButton>
#include <QString>
#include <QVariant>
#include <QWidget>

class QAbstractButton;
class QHBoxLayout;
class QLabel;

namespace tarnix {

class PageStack;

// The bar at the top of a pushed page, as makeAppBar built it.
struct AppBar {
    QWidget* bar = nullptr;
    QHBoxLayout* row = nullptr; // the page adds its actions here, after the title
    QLabel* title = nullptr;
};

struct AppBarArgs {
    QString name = {};     // the bar's object name
    QString title = {};    // may be set later through AppBar::title
    int endMargin = 16;    // the room after the last item (an action button brings its own)
    QLabel* ownTitle = {}; // a title in the page's own look in place of the bar's plain one
};

// One screen of the page stack. A page ends by asking its stack to pop it with a result; whoever
// pushed it hears that result through finished(), also when the page goes away without one.
class Page : public QWidget {
    Q_OBJECT
public:
    explicit Page(QWidget* parent = nullptr);
    ~Page() override;

    // The stack that shows the page, or none before it is pushed.
    PageStack* stack() const;
    // Leaves the page with a result (pop) when it is not the first page.
    void finish(const QVariant& result = {});

    // A flat button with the back arrow (mirrored right to left) that leaves the page.
    QAbstractButton* makeBackButton();
    // A flat bar on the page's own background: the back button, then the title, which takes the
    // room left. The caller places the bar in its layout.
    AppBar makeAppBar(AppBarArgs args);

    // True once the page has left its stack (popped, replaced or destroyed): it is no longer shown
    // and must not start anything on screen.
    bool hasFinished() const { return m_reported; }

    // Pages re-read their texts when the language changes.
    virtual void retranslate() {}

Q_SIGNALS:
    // Once: with the popped result, or with an invalid value when the page ended without one.
    void finished(const QVariant& result);

private:
    friend class PageStack;
    void reportFinished(const QVariant& result);
    bool m_reported = false;
};

} // namespace tarnix
