#pragma once
// The page that shows the terms of service or the privacy policy in the interface language, with a
// refresh action and a desktop form of pull-to-refresh (a wheel turn or a drag down past the top).
#include "pages/policy_page_state.h"
#include "ui/page.h"

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tarnix {

class PolicyPage : public Page {
    Q_OBJECT
public:
    explicit PolicyPage(PolicyType type, PolicySources sources = {}, QWidget* parent = nullptr);

    PolicyPageState& state() { return *m_state; }
    QLabel* titleLabel() const { return m_title; }
    QAbstractButton* refreshButton() const { return m_refresh; }
    // The view in the body now: "loading", "error", "empty" or "document".
    QString bodyKind() const { return m_bodyKind; }
    QWidget* body() const { return m_body; }

    void retranslate() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    QWidget* buildDocument(const PolicyDocument& doc);
    QScrollArea* scrollingBox(QWidget* content, bool fillWindowMinus200);
    void pullToRefresh();

    PolicyPageState* m_state;
    QLabel* m_title;
    QAbstractButton* m_refresh;
    QVBoxLayout* m_bodyHost;
    QWidget* m_body = nullptr;
    QString m_bodyKind;
    bool m_started = false;
    int m_dragStartY = -1;
};

} // namespace tarnix
