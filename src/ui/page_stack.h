#pragma once
// The pages inside the one window: a first page, pages pushed on top of it, pop with a result,
// and a replacement of the whole stack (the splash giving way to the main screen). Esc, the back
// key and the mouse's back button go back one page.
#include "ui/page.h"

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QStackedLayout;

namespace tarnix {

class PageStack : public QWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* parent = nullptr);
    ~PageStack() override;

    // The stack takes ownership of every page it is given.
    void setFirstPage(Page* page) { replace(page); }
    void push(Page* page);
    // Pushes and waits until the page is popped; none when it ended without a result.
    QCoro::Task<QVariant> pushForResult(Page* page);
    // Pops the top page with a result. Refused (false) for the first page: the stack never empties.
    bool pop(const QVariant& result = {});
    // Removes every page and shows this one as the only page.
    void replace(Page* page);
    // Esc or back: pops the top page without a result.
    bool back() { return pop(); }

    Page* top() const;
    int depth() const { return int(m_pages.size()); }
    QList<Page*> pages() const;

    // Asks every page to re-read its texts.
    void retranslateAll();

    // A bar shown above every page pushed over the first one, which it would otherwise cover (the
    // frameless window's own title bar). The stack takes ownership; none removes the bar.
    void setCoverBar(QWidget* bar);
    QWidget* coverBar() const { return m_coverBar; }

Q_SIGNALS:
    void topChanged(tarnix::Page* page);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Closes the drop-down (or other popup) that is open, if one is; true when it closed one.
    static bool closeOpenPopup();
    void adopt(Page* page);
    void discard(Page* page, const QVariant& result);

    void showCoverBar();

    QStackedLayout* m_layout;
    QList<QPointer<Page>> m_pages;
    QPointer<QWidget> m_coverBar;
};

} // namespace tarnix
