/*
 * Runs a Cloudflare node test in a modal dialog and puts the nodes it finds into the server list.
 * open() mounts the dialog and starts the state object's coroutine, which disconnects a running
 * connection, then listens to the service's event stream. Events are stored and announced by
 * changed(), upon which the dialog updates its texts, ring and bar from the state. The found nodes
 * replace the old ones, then finished() closes the dialog after a delay; a failed event leaves it
 * open with a close button. Automatic node generation is held off meanwhile.
 */
#include "ui/cloudflare_test_dialog.h"

#include "core/error_text.h"
#include "core/tagged_log.h"
#include "engine/connection_provider.h"
#include "latency/cloudflare_test_service.h"
#include "sources/server_provider.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/overlay_host.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <cmath>
#include <qcoro/qcorotimer.h>

namespace tarnix {

namespace {

const TaggedLog kLog(QStringLiteral("CloudflareTest"));

// The red of a failed test on the dialog's panel: 4.5:1 for its texts.
QColor failureRed(const Theme& theme) {
    return legibleOn(kFailureRed, panelColor(theme));
}

QString twoDigits(int n) {
    return QString::number(n).rightJustified(2, QLatin1Char('0'));
}

// Missing params and a missing name both give "0", so a placeholder in the text is filled in
// either way.
QString paramText(const CloudflareTestProgress& e, const char* name) {
    if (!e.params)
        return QStringLiteral("0");
    const QVariant v = e.params->value(QString::fromLatin1(name));
    return v.isValid() ? v.toString() : QStringLiteral("0");
}

// The events' stage keys that have a text of their own.
bool isStageKey(const QString& stage) {
    static const QStringList keys{
        QStringLiteral("preparingTestEnvironment"),
        QStringLiteral("generatingTestIPs"),
        QStringLiteral("testingDelay"),
        QStringLiteral("testingResponseSpeed"),
        QStringLiteral("testCompleted"),
        QStringLiteral("disconnecting"),
        QStringLiteral("testFailed"),
        QStringLiteral("noQualifiedNodes"),
    };
    return keys.contains(stage);
}

// Replaces the Cloudflare nodes of the list; runs to its end even when the dialog goes meanwhile,
// so the list never stays cleared without the new nodes.
QCoro::Task<void> replaceCloudflareNodes(QPointer<ServerProvider> servers, std::vector<ServerNode> nodes) {
    if (!servers)
        co_return;
    // Between the clear and the last add the list has no Cloudflare node: the automatic generation
    // must not take that for a list that needs its own. The hold ends on every way out, a failed
    // store included, or automatic nodes would stay off for the rest of the run.
    struct Hold {
        QPointer<ServerProvider> list;
        explicit Hold(QPointer<ServerProvider> l)
            : list(std::move(l)) {
            // The list was checked just before and nothing is awaited in between, so it can be
            // used without a check here; the destructor runs after waits and must ask again.
            list->beginCloudflareTest();
        }
        ~Hold() {
            if (list)
                list->endCloudflareTest();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    } hold(servers);
    auto clearing = servers->clearCfNodes();
    co_await clearing;
    for (ServerNode& n : nodes) {
        if (!servers)
            co_return;
        auto adding = servers->addOrReplaceCfNode(std::move(n));
        co_await adding;
    }
}

} // namespace

// The closures hold the provider weakly: once it is destroyed, isConnected gives false and
// disconnect returns a task with nothing to do.
CloudflareTestConnection CloudflareTestConnection::of(ConnectionProvider& provider) {
    QPointer<ConnectionProvider> p(&provider);
    CloudflareTestConnection c;
    c.isConnected = [p] { return p && p->isConnected(); };
    // Not a coroutine itself: it hands on a task. The inner lambda is one and must have no
    // captures, as its closure object is gone when the expression ends.
    c.disconnect = [p]() -> QCoro::Task<void> {
        if (!p)
            return []() -> QCoro::Task<void> { co_return; }();
        return p->disconnect();
    };
    return c;
}

// ---- state -------------------------------------------------------------------------------------

CloudflareTestDialogState::CloudflareTestDialogState(CloudflareTestConnection connection,
                                                     ServerProvider& servers,
                                                     std::function<void()> onNodesAdded,
                                                     AppLocalizations texts, Timings timings, QObject* parent)
    : QObject(parent)
    , m_connection(std::move(connection))
    , m_servers(&servers)
    , m_onNodesAdded(std::move(onNodesAdded))
    , m_texts(std::move(texts))
    , m_timings(timings) {}

// The stream's listeners capture this, so it is cancelled before the members go. The hold is given
// back here if the test had not ended; otherwise the call does nothing.
CloudflareTestDialogState::~CloudflareTestDialogState() {
    if (m_stream)
        m_stream->cancel();
    releaseGeneration();
}

// The flag pairs the calls: repeated holds begin once, and repeated releases end once.
void CloudflareTestDialogState::holdGeneration() {
    if (m_holdingGeneration || !m_servers)
        return;
    m_servers->beginCloudflareTest();
    m_holdingGeneration = true;
}

void CloudflareTestDialogState::releaseGeneration() {
    if (!m_holdingGeneration)
        return;
    m_holdingGeneration = false;
    if (m_servers)
        m_servers->endCloudflareTest();
}

// A progress event made here and not by the service, so that the dialog shows the disconnect like
// any other step; the ring reads 10 %.
CloudflareTestProgress CloudflareTestDialogState::disconnectingEvent() {
    CloudflareTestProgress e;
    e.step = 1;
    e.totalSteps = CloudflareTestService::kTotalSteps;
    e.stage = QStringLiteral("disconnecting");
    e.progress = 0.1;
    return e;
}

// Takes the hold first, so that it covers the disconnect too, then starts the stream once that
// wait is over. When the state is destroyed during the wait, its destructor has given the hold
// back and the coroutine must leave without touching a member.
QCoro::Task<void> CloudflareTestDialogState::startTest() {
    const Attempt alive = m_life.token();
    holdGeneration();
    if (m_connection.isConnected && m_connection.isConnected()) {
        m_event = disconnectingEvent();
        Q_EMIT changed();
        try {
            auto disconnecting = m_connection.disconnect();
            co_await disconnecting;
        } catch (const std::exception& e) {
            // The probes are direct sockets that the system proxy does not touch: go on.
            kLog.warn(QStringLiteral("测试前断开VPN失败: ") + errorText(e));
        }
        if (!alive)
            co_return;
    }
    m_stream = CloudflareTestService::startTest();
    // The nodes of the last event take their own hold while they are stored (replaceCloudflareNodes).
    m_stream->listen([this](const CloudflareTestProgress& e) { onEvent(e); },
                     [this] { releaseGeneration(); });
}

// The event is stored before changed() because refresh() reads it back from the state. A failed
// event ends here with the toast's text, and nodes it may carry are not used.
void CloudflareTestDialogState::onEvent(const CloudflareTestProgress& event) {
    m_event = event;
    Q_EMIT changed();
    if (event.failed()) {
        Q_EMIT failed(m_texts.translate(u"testFailed") + QStringLiteral(": ") + detailText(event, m_texts));
        return;
    }
    // The nodes are copied into the coroutine, so they outlive the event. The task is not awaited;
    // a QCoro task starts at once and runs on without its handle.
    if (event.step == 5 && event.nodes)
        addFoundNodes(*event.nodes);
}

// Names the nodes, stores them, announces the success and asks for closing after closeDelay. When
// storing throws, the error is logged and neither m_nodesAdded nor finished() follows.
QCoro::Task<void> CloudflareTestDialogState::addFoundNodes(std::vector<ServerNode> nodes) {
    const Attempt alive = m_life.token();
    std::vector<ServerNode> named;
    named.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        ServerNode n = nodes[i];
        n.name = QStringLiteral("FR") + twoDigits(int(i) + 1);
        n.isSelected = false;
        n.isCustom = false;
        named.push_back(std::move(n));
    }
    try {
        auto replacing = replaceCloudflareNodes(m_servers, std::move(named));
        co_await replacing;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("保存CF测试节点失败"), errorText(e));
        co_return;
    }
    if (!alive)
        co_return;
    // Set before changed(), since refresh() shows the success icon by it.
    m_nodesAdded = true;
    Q_EMIT changed();
    if (m_onNodesAdded)
        m_onNodesAdded();
    // The callback is the caller's code and may have destroyed this object.
    if (!alive)
        co_return;
    // The timer lives in the coroutine's frame; co_await on it resumes at its timeout, without
    // blocking the event loop.
    QTimer wait;
    wait.setSingleShot(true);
    wait.start(m_timings.closeDelay);
    co_await wait;
    if (!alive)
        co_return;
    Q_EMIT finished();
}

QString CloudflareTestDialogState::phaseText(const std::optional<CloudflareTestProgress>& event,
                                             const AppLocalizations& texts) {
    if (!event)
        return texts.translate(u"preparing");
    return isStageKey(event->stage) ? texts.translate(event->stage) : event->stage;
}

// Turns the event's detail key into text. Known keys are translated, some filled from params;
// other text passes unchanged. No event and no detail give an empty string.
QString CloudflareTestDialogState::detailText(const std::optional<CloudflareTestProgress>& event,
                                              const AppLocalizations& texts) {
    if (!event || !event->detail)
        return {};
    const QString& detail = *event->detail;
    if (detail == QLatin1String("initializing") || detail == QLatin1String("checkNetworkOrRequirements"))
        return texts.translate(detail);
    if (detail == QLatin1String("ipRanges"))
        return texts.translate(u"samplingFromIPRanges")
            .replace(QStringLiteral("%s"), paramText(*event, "count"));
    // The %s places are filled in order: with current 3 and total 10 the first gets 3, the second
    // 10.
    if (detail == QLatin1String("nodeProgress"))
        return AppLocalizations::fillInOrder(texts.translate(u"nodeProgress"), u"%s",
                                             {paramText(*event, "current"), paramText(*event, "total")});
    if (detail == QLatin1String("foundQualityNodes"))
        return texts.translate(u"nodesAdded");
    return detail;
}

int CloudflareTestDialogState::progressPercent(const CloudflareTestProgress& event) {
    return int(std::lround(event.progress * 100.0));
}

// ---- ring and bar ------------------------------------------------------------------------------

CloudflareProgressRing::CloudflareProgressRing(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("progressRing"));
    setFixedSize(sizeHint());
}

// No progress means that the amount is unknown, and the ring turns instead of filling. The timer
// is looked at here because a change between the two states starts or stops the turning.
void CloudflareProgressRing::setProgress(std::optional<double> progress, bool failed) {
    m_progress = progress;
    m_failed = failed;
    updateTimer();
    update();
}

// Starts or stops the timer by the present state, so it can be called repeatedly without making a
// second one; an id of 0 means no timer runs. A hidden or filling ring needs no ticks.
void CloudflareProgressRing::updateTimer() {
    const bool turning = !m_progress && isVisible();
    if (turning && m_timerId == 0)
        m_timerId = startTimer(16);
    else if (!turning && m_timerId != 0) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

void CloudflareProgressRing::showEvent(QShowEvent*) {
    updateTimer();
}

void CloudflareProgressRing::hideEvent(QHideEvent*) {
    updateTimer();
}

void CloudflareProgressRing::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timerId)
        return;
    // 6 degrees per 16 ms tick make a full turn in 60 ticks, about one second.
    m_angle = (m_angle + 6) % 360;
    update();
}

void CloudflareProgressRing::paintEvent(QPaintEvent*) {
    const Theme& theme = themeOf(this);
    const QColor color = m_failed ? failureRed(theme) : theme.primary;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    clearMarks();
    const qreal pen = 8.0;
    const QRectF box = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    p.setPen(QPen(withAlpha(color, 0.15), pen));
    p.drawEllipse(box);
    p.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
    if (!m_progress) {
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. 90 is
        // the top, so a growing m_angle moves the start clockwise, and the negative span draws 100
        // degrees that way.
        p.drawArc(box, (90 - m_angle) * 16, -100 * 16);
        markIcon(p, box, QStringLiteral("progress arc"), color);
        return;
    }
    const double share = std::clamp(*m_progress, 0.0, 1.0);
    if (share > 0.0) {
        // A share of 0.25 gives a span of -1440, a quarter turn clockwise from the top.
        p.drawArc(box, 90 * 16, -int(std::lround(share * 360.0 * 16.0)));
        markIcon(p, box, QStringLiteral("progress arc"), color);
    }
    QFont font = p.font();
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.setPen(color);
    drawMarkedText(p, rect(), Qt::AlignCenter,
                   QString::number(int(std::lround(share * 100.0))) + QLatin1Char('%'));
}

CloudflareStageBar::CloudflareStageBar(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("stageBar"));
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CloudflareStageBar::setValue(double value) {
    m_value = std::clamp(value, 0.0, 1.0);
    update();
}

void CloudflareStageBar::paintEvent(QPaintEvent*) {
    clearMarks();
    const Theme& theme = themeOf(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(theme.primary, 0.15));
    p.drawRoundedRect(rect(), 2, 2);
    p.setBrush(theme.primary);
    const QRectF done(0, 0, width() * m_value, height());
    p.drawRoundedRect(done, 2, 2);
    markSurface(p, rect());
    // The filled share against its track.
    if (m_value > 0)
        markIcon(p, rect(), QStringLiteral("stage progress"), theme.primary);
}

// ---- dialog ------------------------------------------------------------------------------------

DialogHandle CloudflareTestDialog::open(QWidget* context, CloudflareTestConnection connection,
                                        ServerProvider& servers, std::function<void()> onNodesAdded,
                                        AppLocalizations texts, Timings timings) {
    // A page that went away before the call gives an empty handle, and no test starts.
    OverlayHost* host = OverlayHost::of(context);
    if (!host || !UIUtils::isMounted(context)) {
        kLog.warn(QStringLiteral("Cloudflare测试对话框无法打开：页面已不在"));
        return {};
    }
    auto* dialog = new CloudflareTestDialog(std::move(connection), servers, std::move(onNodesAdded),
                                            std::move(texts), timings);
    DialogOptions options;
    // With both of these ways out closed, the dialog ends by its close button, shown after a
    // failed event, or by finishing.
    options.barrierDismissible = false;
    options.backDismissible = false;
    options.name = QString::fromLatin1(kLayerName);
    DialogHandle handle = host->open(dialog, options);
    // Started after the dialog is open, because the coroutine runs up to its first wait within
    // this call and may already emit changed().
    dialog->state().startTest();
    return handle;
}

// The state is a child of the dialog and is destroyed with it, which cancels a test still running.
// The signals are connected before the first refresh(), and open() starts the test after both.
CloudflareTestDialog::CloudflareTestDialog(CloudflareTestConnection connection, ServerProvider& servers,
                                           std::function<void()> onNodesAdded, AppLocalizations texts,
                                           Timings timings, QWidget* parent)
    : QWidget(parent)
    , m_state(new CloudflareTestDialogState(std::move(connection), servers, std::move(onNodesAdded),
                                            std::move(texts), timings, this)) {
    setObjectName(QStringLiteral("cloudflareTestDialogContent"));
    const Theme& theme = themeOf(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    m_title = makeTextLabel(m_state->texts().translate(u"addFromCloudflare"), 18, 700, theme.onSurface, this);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);
    column->addSpacing(20);
    m_ring = new CloudflareProgressRing(this);
    column->addWidget(m_ring, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    m_phase = makeTextLabel(QString(), 16, 700, theme.onSurface, this);
    m_phase->setObjectName(QStringLiteral("phaseLabel"));
    m_phase->setAlignment(Qt::AlignCenter);
    m_phase->setWordWrap(true);
    column->addWidget(m_phase);
    column->addSpacing(8);
    m_detail = makeTextLabel(QString(), 14, 400, bodySmallColor(theme), this);
    m_detail->setObjectName(QStringLiteral("detailLabel"));
    m_detail->setAlignment(Qt::AlignCenter);
    m_detail->setWordWrap(true);
    column->addWidget(m_detail);
    column->addSpacing(12);
    m_bar = new CloudflareStageBar(this);
    column->addWidget(m_bar);
    column->addSpacing(12);
    m_success = new ui::IconView(ui::Icon::CheckCircle, 56, this);
    m_success->setObjectName(QStringLiteral("successIcon"));
    column->addWidget(m_success, 0, Qt::AlignHCenter);
    m_close = new QPushButton(m_state->texts().translate(u"close"), this);
    m_close->setObjectName(QStringLiteral("closeButton"));
    // White label and icon on a red deep enough for them.
    ButtonStyle close = filledButtonStyle(this, legibleOn(kFailureRed, QColor(Qt::white)));
    close.foreground = QColor(Qt::white);
    close.apply(m_close);
    m_close->setIcon(ui::IconFont::icon(ui::Icon::Close, close.foreground));
    column->addWidget(m_close);
    connect(m_close, &QPushButton::clicked, this, [this] { OverlayHost::closeWith(this); });

    connect(m_state, &CloudflareTestDialogState::changed, this, &CloudflareTestDialog::refresh);
    connect(m_state, &CloudflareTestDialogState::failed, this, &CloudflareTestDialog::onFailed);
    connect(m_state, &CloudflareTestDialogState::finished, this, &CloudflareTestDialog::onFinished);
    refresh();
}

// Derives the changing parts of the view from the state alone, so it can run after any change
// without knowing what came before.
void CloudflareTestDialog::refresh() {
    const Theme& theme = themeOf(this);
    const auto& event = m_state->event();
    const bool failed = event && event->failed();
    m_ring->setProgress(event ? std::optional<double>(event->progress) : std::nullopt, failed);
    m_phase->setText(CloudflareTestDialogState::phaseText(event, m_state->texts()));
    m_detail->setVisible(event.has_value());
    m_detail->setText(CloudflareTestDialogState::detailText(event, m_state->texts()));
    m_detail->setStyleSheet(QStringLiteral("color: ") +
                            cssColor(failed ? failureRed(theme) : bodySmallColor(theme)) +
                            QStringLiteral(";"));
    const bool bar = event && event->subProgress.has_value();
    m_bar->setVisible(bar);
    if (bar)
        m_bar->setValue(*event->subProgress);
    // An icon gets by with a contrast of 3:1, where the texts take 4.5:1.
    m_success->setColor(legibleOn(kSuccessGreen, panelColor(theme), 3.0));
    m_success->setVisible(m_state->nodesAdded());
    m_close->setVisible(failed);
}

void CloudflareTestDialog::onFailed(const QString& toastText) {
    UIUtils::showToast(this, toastText, kFailureRed, m_state->timings().toastDuration);
}

void CloudflareTestDialog::onFinished() {
    if (!UIUtils::isMounted(this))
        return;
    OverlayHost* host = OverlayHost::of(this);
    // Root, text and duration are taken before closing, since the dialog and its state may be gone
    // afterwards. The toast is shown on the root, so it does not depend on the dialog.
    QPointer<QWidget> root = host ? host->root() : nullptr;
    const QString text = m_state->texts().translate(u"nodesAdded");
    const auto duration = m_state->timings().toastDuration;
    OverlayHost::closeWith(this);
    if (root)
        UIUtils::showToast(root, text, kSuccessGreen, duration);
}

} // namespace tarnix
