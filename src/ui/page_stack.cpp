/*
 * Keeps the pages in a list, the last one on top, and shows the top one through a stacked layout.
 * Pages come in through adopt() and leave through discard(), which reports the result before the
 * page is deleted; push, pop and replace combine the two. The list holds QPointers, so a page
 * destroyed elsewhere leaves a null entry that the lookups skip.
 */
#include "ui/page_stack.h"

#include "ui/app_scroll_behavior.h"

#include <QApplication>
#include <QComboBox>
#include <QFuture>
#include <QMouseEvent>
#include <QPromise>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <memory>
#include <qcoro/qcorofuture.h>

namespace tarnix {

PageStack::PageStack(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("pageStack"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* pages = new QWidget(this);
    pages->setObjectName(QStringLiteral("pageStackPages"));
    m_layout = new QStackedLayout(pages);
    m_layout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(pages, 1);
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::Key_Back)}) {
        auto* shortcut = new QShortcut(key, this);
        // The keys work only while focus is in the stack or a child of it, one reason adopt() and
        // pop() give the shown page focus.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // The key reaches this shortcut from an open drop-down of the page too: it closes only
            // the drop-down, and the page with what was typed in it stays.
            if (closeOpenPopup())
                return;
            back();
        });
    }
}

bool PageStack::closeOpenPopup() {
    QWidget* popup = QApplication::activePopupWidget();
    if (!popup)
        return false;
    // A combo box's drop-down has the combo among its parents; it is closed through hidePopup() so
    // that the combo itself takes part. Other popups are closed directly.
    for (QWidget* w = popup->parentWidget(); w; w = w->parentWidget()) {
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            combo->hidePopup();
            return true;
        }
    }
    popup->close();
    return true;
}

PageStack::~PageStack() {
    // Pages go top first, so each one's waiter hears of it in the order the pages were left.
    while (!m_pages.isEmpty()) {
        QPointer<Page> page = m_pages.takeLast();
        if (page)
            discard(page, {});
    }
}

Page* PageStack::top() const {
    for (auto it = m_pages.crbegin(); it != m_pages.crend(); ++it)
        if (*it)
            return *it;
    return nullptr;
}

QList<Page*> PageStack::pages() const {
    QList<Page*> out;
    for (const auto& p : m_pages)
        if (p)
            out << p;
    return out;
}

void PageStack::adopt(Page* page) {
    m_pages.append(page);
    m_layout->addWidget(page);
    AppScrollBehavior::apply(page);
    m_layout->setCurrentWidget(page);
    showCoverBar();
    page->setFocus(Qt::OtherFocusReason);
    Q_EMIT topChanged(page);
}

void PageStack::discard(Page* page, const QVariant& result) {
    page->reportFinished(result);
    m_layout->removeWidget(page);
    page->hide();
    // Deleted later, since the call may come from a click on the page's own back button, whose
    // signal is still running.
    page->deleteLater();
}

void PageStack::push(Page* page) {
    if (!page)
        return;
    adopt(page);
}

QCoro::Task<QVariant> PageStack::pushForResult(Page* page) {
    if (!page)
        co_return QVariant();
    // The slot shares the promise and so keeps it alive until the page reports; it is connected
    // before the push so that no result is missed.
    auto promise = std::make_shared<QPromise<QVariant>>();
    promise->start();
    QFuture<QVariant> result = promise->future();
    // No receiver object: the page's finished() may come from its destructor.
    connect(page, &Page::finished, [promise](const QVariant& value) {
        promise->addResult(value);
        promise->finish();
    });
    push(page);
    co_return co_await result;
}

bool PageStack::pop(const QVariant& result) {
    // Null entries go first so that the size counts live pages: a first page plus one null would
    // count 2, and the first page could be popped.
    m_pages.removeAll(nullptr);
    if (m_pages.size() <= 1)
        return false;
    Page* leaving = m_pages.takeLast();
    discard(leaving, result);
    // Looked up after the report, because a slot on finished() may have pushed another page.
    if (Page* now = top()) {
        m_layout->setCurrentWidget(now);
        showCoverBar();
        now->setFocus(Qt::OtherFocusReason);
        Q_EMIT topChanged(now);
    }
    return true;
}

void PageStack::replace(Page* page) {
    if (!page)
        return;
    // The new page is in place before the old ones report, so their slots already find it on top.
    const QList<QPointer<Page>> old = m_pages;
    m_pages.clear();
    adopt(page);
    for (auto it = old.crbegin(); it != old.crend(); ++it)
        if (*it && *it != page)
            discard(*it, {});
}

void PageStack::setCoverBar(QWidget* bar) {
    // Without this return, setting the same bar again would delete it and then insert it.
    if (bar == m_coverBar)
        return;
    delete m_coverBar.data();
    m_coverBar = bar;
    if (bar)
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, bar);
    showCoverBar();
}

void PageStack::showCoverBar() {
    if (m_coverBar)
        m_coverBar->setVisible(pages().size() > 1);
}

void PageStack::retranslateAll() {
    for (Page* p : pages())
        p->retranslate();
}

void PageStack::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::BackButton) {
        back();
        // Accepted even when back() refuses on the first page, so the click does not travel on to
        // the stack's parent.
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace tarnix
