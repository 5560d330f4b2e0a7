#pragma once
// One row of the servers list: a card with the node's flag or protocol badge, its name, source and
// location, its latency as text and as signal bars, and its selected and connected looks. Mouse
// gestures become the page's callbacks: a click (once the double-click interval has passed, so a
// double click is never also a click), a double click (connect), a hold (edit) and a horizontal
// drag past a threshold (right to left: delete; left to right: edit). The card always springs back;
// the page decides what happens. The tile changes no state of its own beyond its drag.
#include "nodes/server_node.h"
#include "ui/latency_band.h"
#include "ui/painted_marks.h"

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>

class QTimer;
class QVariantAnimation;

namespace tarnix {

// "<ping>ms".
QString latencyText(int ping);

// The five signal bars of a latency (bar i is 4 wide and 8 + 3i high, 1 apart on each side, 5 around).
class LatencyBars : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    explicit LatencyBars(int ping, QWidget* parent = nullptr);
    static constexpr int kBarCount = 5;
    static QSize groupSize();
    // Bar i of the group, in a group drawn at the origin.
    static QRectF barRect(int i);
    // Draws the group with its lit bars deepened to 3:1 on what is behind them (when given), and
    // answers the group's box when a bar is lit.
    static QRectF paintBars(QPainter& painter, const QPointF& origin, int ping, Qt::LayoutDirection direction,
                            const QColor& behind = {});
    static QColor litColor(int ping, const QColor& behind);

    int ping() const { return m_ping; }
    QSize sizeHint() const override { return groupSize(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_ping;
};

LatencyBars* latencyBars(int ping, QWidget* parent = nullptr);

struct ServerNodeTileCallbacks {
    std::function<void()> onTap;
    std::function<void()> onDelete;
    std::function<void()> onEdit; // none: the row is not editable
    std::function<void()> onConnect;
};

struct ServerNodeTileTimings {
    std::chrono::milliseconds hold{500};
    std::chrono::milliseconds springBack{200};
    // Share of the card's width a drag must pass to count as a swipe.
    double swipeThreshold = 0.4;
};

class ServerNodeTile : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    using Callbacks = ServerNodeTileCallbacks;
    using Timings = ServerNodeTileTimings;
    static constexpr int kCardHeight = 76;
    static constexpr int kVerticalSpace = 6;

    ServerNodeTile(ServerNode node, bool isSelected, bool isConnected, Callbacks callbacks,
                   QWidget* parent = nullptr, Timings timings = {});
    ~ServerNodeTile() override;

    // A rebuild hands the same row its node's new values; a drag in progress goes on.
    void setState(ServerNode node, bool isSelected, bool isConnected, Callbacks callbacks);

    const ServerNode& node() const { return m_node; }
    bool isSelected() const { return m_selected; }
    bool isConnected() const { return m_connected; }
    bool isEditable() const { return bool(m_callbacks.onEdit); }

    // What the row shows.
    QString displayName() const;
    QString locationText() const;
    bool showsConnectedBadge() const { return m_connected; }
    bool showsCheckMark() const { return m_connected; }
    LatencyBand band() const { return latencyBand(m_node.ping); }
    QString pingText() const { return latencyText(m_node.ping); }

    // The card's horizontal displacement (logical: positive from start to end).
    double dragOffset() const { return m_offset; }
    bool isDragging() const { return m_dragging; }
    // The press has lasted the hold time: its release is no click.
    bool isHeld() const { return m_held; }
    // A click waits out the double-click interval before it counts as a tap.
    bool isClickPending() const;
    QVariantAnimation* springAnimation() const { return m_spring; }
    QRect cardRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void setOffset(double offset);
    void springBack();
    void fire(const std::function<void()>& callback);
    void onHold();
    void doubleClicked();
    double logicalDx(const QPointF& pos) const;
    void paintBackground(QPainter& p, const QRectF& card);
    void paintCard(QPainter& p, const QRectF& card);

    ServerNode m_node;
    bool m_selected;
    bool m_connected;
    Callbacks m_callbacks;
    Timings m_timings;
    double m_offset = 0.0;
    QPointF m_pressPos;
    bool m_pressed = false;
    bool m_dragging = false;
    bool m_held = false;
    bool m_doubleClickDone = false; // this press belongs to a double click that has acted
    QTimer* m_holdTimer;
    QTimer* m_clickTimer;
    QVariantAnimation* m_spring;
};

} // namespace tarnix
