#pragma once
// The home tab: the status chip, the big connect button, the selected node's card (or the card that
// fetches Cloudflare nodes), the traffic totals while connected, three actions and the notice banner.
// It paints HomePageState and forwards clicks to it.
#include "core/attempt.h"
#include "shell/home_page_state.h"
#include "ui/painted_marks.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace tarnix {

class ConnectionContext;
class NoticeBanner;
class Providers;
namespace ui {
class IconView;
}

// The three discs with their glow, the icon and the label.
class HomeConnectButton : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    explicit HomeConnectButton(QWidget* parent = nullptr);

    void setLook(HomePageState::ButtonLook look, const QString& label, bool tappable);
    HomePageState::ButtonLook look() const { return m_look; }
    QString label() const { return m_label; }
    bool isTappable() const { return m_tappable; }
    QColor color() const { return HomePageState::buttonColor(m_look); }
    double labelOpacity() const { return m_labelOpacity; }
    static double busyLabelOpacity(const QColor& disc);
    // A point inside the core disc, clear of the icon and the label.
    QPoint corePoint() const;
    QSize sizeHint() const override { return {240, 240}; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool busy() const;
    HomePageState::ButtonLook m_look = HomePageState::ButtonLook::connect;
    QString m_label;
    bool m_tappable = true;
    bool m_pressed = false;
    double m_angle = 0.0;
    double m_labelOpacity = 1.0;
    QVariantAnimation* m_rotation;
    QVariantAnimation* m_fade;
};

// A card that reacts to a click when it is tappable.
class HomeTapCard : public QWidget {
    Q_OBJECT
public:
    explicit HomeTapCard(QWidget* parent = nullptr);
    void setTappable(bool tappable);
    bool isTappable() const { return m_tappable; }

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_tappable = true;
    bool m_pressed = false;
};

// One of the three actions: an icon above a label; half transparent and inert when disabled.
class HomeActionButton : public QAbstractButton, public ui::PaintedMarks {
    Q_OBJECT
public:
    explicit HomeActionButton(QWidget* parent = nullptr);
    void setLook(ui::Icon icon, const QString& label, const QColor& color);
    ui::Icon icon() const { return m_icon; }
    QColor color() const { return m_color; }
    QSize sizeHint() const override { return {100, 80}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ui::Icon m_icon = ui::Icon::AutoSelect;
    QColor m_color;
};

struct HomePageOptions {
    // none: the providers' connection
    HomeConnection* connection = nullptr;
    HomePageState::Deps deps{};
};

class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(Providers& providers, QWidget* parent = nullptr);
    HomePage(Providers& providers, HomePageOptions options, QWidget* parent = nullptr);
    ~HomePage() override;

    HomePageState& state() { return *m_state; }

    QWidget* statusChip() const { return m_chip; }
    // The state and, while connected, " • " and the connected time.
    QLabel* statusText() const { return m_chipText; }
    HomeConnectButton* connectButton() const { return m_button; }
    // The node card, or none while the no-nodes card shows.
    HomeTapCard* nodeCard() const { return m_nodeCard; }
    HomeTapCard* noNodesCard() const { return m_noNodesCard; }
    QWidget* trafficCard() const { return m_trafficCard; }
    QLabel* uploadValue() const { return m_uploadValue; }
    QLabel* uploadUnit() const { return m_uploadUnit; }
    QLabel* downloadValue() const { return m_downloadValue; }
    QLabel* downloadUnit() const { return m_downloadUnit; }
    HomeActionButton* autoSelectButton() const { return m_actions[0]; }
    HomeActionButton* switchButton() const { return m_actions[1]; }
    HomeActionButton* appsButton() const { return m_actions[2]; }
    NoticeBanner* banner() const { return m_banner; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void refreshChip();
    void refreshButton();
    void rebuildNodeRegion();
    void refreshTraffic();
    void refreshActions();
    void refreshBanner();
    void refreshAll();
    void applyTheme();
    void buildTrafficCard();
    void onNodeCardClicked();
    void openCloudflareTest();
    void openRecommendedApps();
    QWidget* buildNodeCardContent(const ServerNode& node, bool connectedNode);

    Providers& m_providers;
    std::unique_ptr<HomeConnection> m_ownConnection;
    HomeConnection* m_connection;
    ConnectionContext* m_context;
    HomePageState* m_state;
    bool m_started = false;

    QVBoxLayout* m_slideBox = nullptr;
    QVariantAnimation* m_slide = nullptr;
    QWidget* m_chip = nullptr;
    QLabel* m_chipText = nullptr;
    QWidget* m_chipDot = nullptr;
    HomeConnectButton* m_button = nullptr;
    QVBoxLayout* m_nodeRegion = nullptr;
    QPointer<HomeTapCard> m_nodeCard;
    QPointer<HomeTapCard> m_noNodesCard;
    std::optional<ServerNode> m_cardNode;
    bool m_cardBuiltConnected = false;
    bool m_forceCardRebuild = false;
    QVBoxLayout* m_trafficBox = nullptr;
    QPointer<QWidget> m_trafficCard;
    QLabel* m_uploadValue = nullptr;
    QLabel* m_uploadUnit = nullptr;
    QLabel* m_downloadValue = nullptr;
    QLabel* m_downloadUnit = nullptr;
    HomeActionButton* m_actions[3] = {nullptr, nullptr, nullptr};
    QWidget* m_bannerBox = nullptr;
    NoticeBanner* m_banner = nullptr;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
