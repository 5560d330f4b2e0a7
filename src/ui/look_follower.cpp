#include "ui/look_follower.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

namespace tarnix {

namespace {

class LookFollower final : public QObject {
public:
    LookFollower(QWidget* widget, std::function<void()> refresh, FirstShow firstShow)
        : QObject(widget)
        , m_refresh(std::move(refresh))
        , m_stale(firstShow == FirstShow::Refresh) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent())
            return false;
        const QEvent::Type type = event->type();
        if (type == QEvent::Show) {
            // Made outside the window, or changed while hidden: the look of now, once.
            if (m_stale)
                refresh();
        } else if (type == themeChangeEventType() || type == languageChangeEventType() ||
                   type == QEvent::LayoutDirectionChange) {
            if (static_cast<QWidget*>(watched)->isVisible())
                refresh();
            else
                m_stale = true;
        }
        return false;
    }

private:
    void refresh() {
        // A refresh that restyles may cause further events of these kinds: one run at a time.
        if (m_running)
            return;
        m_running = true;
        m_stale = false;
        m_refresh();
        m_running = false;
    }
    std::function<void()> m_refresh;
    bool m_stale;
    bool m_running = false;
};

} // namespace

QEvent::Type themeChangeEventType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

QEvent::Type languageChangeEventType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void followLook(QWidget* widget, std::function<void()> refresh, FirstShow firstShow) {
    new LookFollower(widget, std::move(refresh), firstShow);
}

namespace {

void announce(QWidget* root, QEvent::Type type) {
    if (!root)
        return;
    // Parents before children, each widget once; a refresh may make or drop widgets meanwhile.
    QList<QPointer<QWidget>> widgets{root};
    for (QWidget* w : root->findChildren<QWidget*>())
        widgets << w;
    for (const QPointer<QWidget>& w : widgets) {
        if (!w)
            continue;
        QEvent event(type);
        QCoreApplication::sendEvent(w, &event);
    }
    root->update();
}

} // namespace

void announceThemeChange(QWidget* root) {
    announce(root, themeChangeEventType());
}

void announceLanguageChange(QWidget* root) {
    // Not Qt's own language event: Qt posts that once more whenever its translator changes.
    announce(root, languageChangeEventType());
}

} // namespace tarnix
