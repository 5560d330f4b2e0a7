/*
 * Builds the splash page, runs the start-up steps as coroutines and hands over to the main screen.
 * The constructor lays out the widgets and arms the timers; one of them calls initialize(), which
 * wraps runInitSteps() and turns an exception from it into the failure view. The steps start
 * together, but the hand-over depends on the bounded wait, the version answer and the minimum
 * stay, in that order. The page can be deleted during a wait, so coroutines take a token from
 * m_life first and test it afterwards, before they touch a member. The animations write m_opacity
 * and m_floatValue, and painting reads pictures prepared beforehand.
 */
#include "shell/splash_page.h"

#include "core/app_localizations.h"
#include "core/app_version.h"
#include "core/error_text.h"
#include "core/locale_provider.h"
#include "core/precise_wait.h"
#include "core/tagged_log.h"
#include "engine/connection_provider.h"
#include "engine/server_list_source.h"
#include "engine/time_limit.h"
#include "services/ad_service.h"
#include "shell/main_screen.h"
#include "shell/shell_flags.h"
#include "sources/server_group_service.h"
#include "sources/server_provider.h"
#include "ui/asset_image.h"
#include "ui/confirm_dialog.h"
#include "ui/icon_view.h"
#include "ui/page_stack.h"
#include "ui/palette.h"
#include "ui/providers.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <qcoro/qcorotimer.h>
#include <tuple>

namespace tarnix {

namespace {

const TaggedLog log(QStringLiteral("SplashPage"));

// Takes the two control points of a curve from (0,0) to (1,1). The segment has to end at (1,1),
// because QEasingCurve expects a spline to finish there.
QEasingCurve cubic(double x1, double y1, double x2, double y2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1.0, 1.0));
    return curve;
}

// A zero or negative time returns without suspending, so such a wait does not go through the event
// loop.
QCoro::Task<void> sleepFor(std::chrono::milliseconds d) {
    if (d.count() <= 0)
        co_return;
    auto waiting = sleepAtLeast(d);
    co_await std::move(waiting);
}

// QCoro tasks run from the moment they are created, so awaiting them one after another still takes
// only as long as the slowest: 3 s, 1 s and 2 s end after 3 s. The tasks are taken by value, so
// they live in this coroutine's frame while it is suspended.
QCoro::Task<void> allOf(QCoro::Task<void> a, QCoro::Task<void> b, QCoro::Task<void> c) {
    co_await std::move(a);
    co_await std::move(b);
    co_await std::move(c);
}

// The floating picture: drawn up to 15 px above its place by the float value.
class FloatingPicture final : public QWidget, public ui::PaintedMarks {
public:
    // Both pointers are borrowed from members of the page. The animation changes the number in
    // place, and an update() is enough to show the picture at its new height.
    FloatingPicture(const QPixmap* picture, const double* value, QWidget* parent)
        : QWidget(parent)
        , m_picture(picture)
        , m_value(value) {
        // The extra 15 px of height are the room for the movement; without them the picture would
        // be cut off at its lowest point.
        setFixedSize(200, 215);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        if (m_picture->isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSize fitted = m_picture->size().scaled(200, 200, Qt::KeepAspectRatio);
        // Value 0 is the lowest place and 1 the highest. A 400x300 picture is fitted to 200x150,
        // which leaves 25 px above it in the 200 px square; at value 0.5 it is drawn at y = 7.5 +
        // 25 = 32.5.
        const double top = 15.0 - 15.0 * *m_value;
        const QRectF at((200 - fitted.width()) / 2.0, top + (200 - fitted.height()) / 2.0, fitted.width(),
                        fitted.height());
        painter.drawPixmap(at, *m_picture, m_picture->rect());
        markSurface(painter, at);
    }

private:
    const QPixmap* m_picture;
    const double* m_value;
};

} // namespace

// Empty steps and default timings give the normal start-up; the other constructor lets a caller
// replace single steps or shorten the waits.
SplashPage::SplashPage(Providers& providers, QWidget* parent)
    : SplashPage(providers, {}, {}, parent) {}

SplashPage::SplashPage(Providers& providers, Steps steps, Timings timings, QWidget* parent)
    : Page(parent)
    , m_providers(providers)
    , m_steps(std::move(steps))
    , m_timings(timings)
    , m_minimumStay(new QTimer(this))
    , m_initTimer(new QTimer(this))
    , m_floatTimer(new QTimer(this))
    , m_fade(new QVariantAnimation(this))
    , m_float(new QSequentialAnimationGroup(this)) {
    setObjectName(QStringLiteral("splashPage"));

    // 1. Pictures first, so the first frame has them.
    precacheSplashImages();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("splashContent"));
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    m_picture = new FloatingPicture(&m_astronaut, &m_floatValue, m_content);
    m_picture->setObjectName(QStringLiteral("astronaut"));
    column->addWidget(m_picture, 0, Qt::AlignHCenter);

    m_loadingBox = new QWidget(m_content);
    m_loadingBox->setObjectName(QStringLiteral("loadingBox"));
    auto* loading = new QVBoxLayout(m_loadingBox);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->setSpacing(16);
    m_initializing = makeTextLabel({}, 16, 500, kAlertRed, m_loadingBox);
    m_initializing->setObjectName(QStringLiteral("statusLabel"));
    m_initializing->setAlignment(Qt::AlignCenter);
    m_spinner = new ProgressSpinner(kAlertRed, 32, m_loadingBox);
    loading->addWidget(m_initializing, 0, Qt::AlignHCenter);
    loading->addWidget(m_spinner, 0, Qt::AlignHCenter);
    column->addWidget(m_loadingBox);

    m_failureBox = new QWidget(m_content);
    m_failureBox->setObjectName(QStringLiteral("failureBox"));
    auto* failure = new QVBoxLayout(m_failureBox);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(12);
    auto* errorIcon = new ui::IconView(ui::Icon::Error, 48, m_failureBox);
    errorIcon->setColor(kFailureRed);
    m_failedTitle = makeTextLabel({}, 16, 600, kFailureRed, m_failureBox);
    m_failedTitle->setObjectName(QStringLiteral("failedTitle"));
    m_failedTitle->setAlignment(Qt::AlignCenter);
    m_failedDetail = makeTextLabel({}, 13, 400, kSplashDetailGrey, m_failureBox);
    m_failedDetail->setObjectName(QStringLiteral("failureText"));
    m_failedDetail->setAlignment(Qt::AlignCenter);
    m_failedDetail->setWordWrap(true);
    m_retry = new QPushButton(m_failureBox);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    filledButtonStyle(this, kAlertRed).apply(m_retry);
    auto* retryIcon = new ui::IconView(ui::Icon::Refresh, 18, m_retry);
    retryIcon->setColor(Qt::white);
    // The icon lies on top of the button, so it has to let mouse events through; otherwise a click
    // on it would not reach the button.
    retryIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* retryRow = new QHBoxLayout(m_retry);
    retryRow->setContentsMargins(16, 0, 16, 0);
    retryRow->addWidget(retryIcon);
    retryRow->addStretch(1);
    m_retry->setMinimumWidth(140);
    connect(m_retry, &QPushButton::clicked, this, &SplashPage::retry);
    failure->addWidget(errorIcon, 0, Qt::AlignHCenter);
    failure->addWidget(m_failedTitle);
    failure->addWidget(m_failedDetail);
    failure->addWidget(m_retry, 0, Qt::AlignHCenter);
    column->addWidget(m_failureBox);

    // Equal stretches above and below the content keep it in the middle and push the name and
    // version to the bottom edge.
    layout->addStretch(1);
    layout->addWidget(m_content, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    auto* name = new QLabel(QString::fromLatin1(AppLocalizations::kProductName), this);
    name->setObjectName(QStringLiteral("appName"));
    name->setAlignment(Qt::AlignCenter);
    QFont big = name->font();
    big.setPixelSize(18);
    big.setBold(true);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    name->setFont(big);
    name->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kInkGrey)));
    m_version = new QLabel(QStringLiteral("v") + appVersion(), this);
    m_version->setObjectName(QStringLiteral("versionLabel"));
    m_version->setAlignment(Qt::AlignCenter);
    QFont small = m_version->font();
    small.setPixelSize(14);
    m_version->setFont(small);
    m_version->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kSplashVersionGrey)));
    layout->addWidget(name);
    layout->addWidget(m_version);

    // 2. The minimum stay runs from now.
    m_minimumStay->setSingleShot(true);
    // The stay is a minimum: a coarse timer could end it early.
    m_minimumStay->setTimerType(Qt::PreciseTimer);
    // The clock and the timer start together. runInitSteps() asks both before it leaves the page.
    m_shownFor.start();
    connect(m_minimumStay, &QTimer::timeout, this, [this] { m_minimumStayDone = true; });
    m_minimumStay->start(m_timings.minimumStay);

    // 3. The fade, once.
    m_opacity = new QGraphicsOpacityEffect(m_content);
    // Starts invisible, so the content does not flash at full strength before the first animation
    // value arrives.
    m_opacity->setOpacity(0.0);
    m_content->setGraphicsEffect(m_opacity);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->setDuration(int(m_timings.fade.count()));
    m_fade->setEasingCurve(cubic(0.42, 0.0, 1.0, 1.0));
    connect(m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { m_opacity->setOpacity(v.toDouble()); });
    m_fade->start();

    // 4. The float, up and down without end.
    for (const auto& [from, to] : {std::pair{0.0, 1.0}, std::pair{1.0, 0.0}}) {
        // Each half lasts one floatCycle, so with the default 800 ms a full movement up and down
        // takes 1600 ms. The second half starts where the first ends, which keeps the loop free of
        // jumps.
        auto* half = new QVariantAnimation(m_float);
        half->setStartValue(from);
        half->setEndValue(to);
        half->setDuration(int(m_timings.floatCycle.count()));
        half->setEasingCurve(cubic(0.42, 0.0, 0.58, 1.0));
        connect(half, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            m_floatValue = v.toDouble();
            m_picture->update();
        });
        m_float->addAnimation(half);
    }
    m_float->setLoopCount(-1);
    m_floatTimer->setSingleShot(true);
    connect(m_floatTimer, &QTimer::timeout, this, [this] {
        // The page may have finished or left the screen during the delay, so its state is asked
        // again when the timer fires.
        if (isAlive())
            m_float->start();
    });
    m_floatTimer->start(m_timings.floatDelay);

    // 5. The start-up.
    m_initTimer->setSingleShot(true);
    // The returned task is dropped here; the coroutine keeps running on its own, and initialize()
    // catches what the steps throw, since nobody awaits it.
    connect(m_initTimer, &QTimer::timeout, this, [this] {
        if (isAlive())
            initialize();
    });
    m_initTimer->start(m_timings.initDelay);

    // The status, title and retry texts were created empty and are filled here. updateView() then
    // hides the failure box, which would otherwise show beside the spinner.
    retranslate();
    updateView();
}

SplashPage::~SplashPage() {
    // Ended first, so that coroutines still waiting see their token as ended when they resume. The
    // timers and animations are children and are deleted later than the members their handlers
    // write to, so they are stopped here.
    m_life.end();
    m_initTimer->stop();
    m_floatTimer->stop();
    m_fade->stop();
    m_float->stop();
}

// Reads the page itself, so it may be called only while the page exists. After a wait the token
// has to be tested first.
bool SplashPage::isAlive() const {
    return !m_life.hasEnded() && !hasFinished() && UIUtils::isMounted(this);
}

namespace {

// Decoded only as large as the page needs (its pictures are drawn for twice the window): a full
// decode of both backgrounds would hold about 11 MB for the few seconds of the splash.
QPixmap loadCovering(const QString& path, QSize target) {
    QImageReader reader(path);
    ui::readByFileNameFormat(reader);
    // The size is known before the pixels are decoded. A 1000x2000 file for a 420x820 target is
    // decoded at 420x840, the smallest size of the same shape that covers it. A file not larger
    // than the target in both directions is decoded at its own size. An unreadable file gives a
    // null pixmap.
    QSize size = reader.size();
    if (size.isValid() && target.isValid() && size.width() > target.width() &&
        size.height() > target.height()) {
        size.scale(target, Qt::KeepAspectRatioByExpanding);
        reader.setScaledSize(size);
    }
    return QPixmap::fromImage(reader.read());
}

const QString kAstronaut = QStringLiteral(":/assets/images/astronaut.png");
const QString kPortrait = QStringLiteral(":/assets/images/splash_portrait.webp");
const QString kLandscape = QStringLiteral(":/assets/images/splash_landscape.webp");

} // namespace

void SplashPage::precacheSplashImages() {
    // Sizes are in device pixels: at a ratio of 1.5 the portrait target is 630x1230. A picture
    // that fails to load is logged and stays null; the painting code copes with that by leaving
    // out the astronaut or filling the background with a plain colour.
    const qreal dpr = devicePixelRatioF();
    const QSize window = QSize(420, 820) * dpr;
    const std::tuple<QString, QPixmap*, QSize> images[] = {
        {kAstronaut, &m_astronaut, QSize(200, 200) * dpr},
        {kPortrait, &m_portrait, window},
        {kLandscape, &m_landscape, window.transposed()},
    };
    for (const auto& [path, target, size] : images) {
        *target = loadCovering(path, size);
        if (target->isNull())
            log.warn(QStringLiteral("图片预加载失败: ") + path);
    }
}

void SplashPage::retranslate() {
    const AppLocalizations& t = AppLocalizations::current();
    m_initializing->setText(t.initializing());
    m_failedTitle->setText(t.operationFailed());
    m_retry->setText(t.retry());
}

// Shows one of the two boxes according to m_loading and m_failed; a failure wins over loading.
// Call it after every change of these two or of the failure text.
void SplashPage::updateView() {
    m_loadingBox->setVisible(m_loading && !m_failed);
    m_failureBox->setVisible(m_failed);
    if (m_failed) {
        // At most six lines of the cause.
        const QString text = m_failureText.value_or(QString());
        const QFontMetrics metrics(m_failedDetail->font());
        const int width = 320;
        QStringList lines;
        QString rest = text;
        // Each round takes the longest beginning that fits into 320 px, but at least one
        // character, so the loop moves on even if a single character is wider. On the sixth line a
        // remainder that does not fit is shortened with an ellipsis: a text of 2000 px fills five
        // lines and has its last 400 px or so cut there.
        for (int i = 0; i < 6 && !rest.isEmpty(); ++i) {
            int cut = rest.size();
            while (cut > 1 && metrics.horizontalAdvance(rest.left(cut)) > width)
                --cut;
            if (i == 5 && cut < rest.size()) {
                lines << metrics.elidedText(rest, Qt::ElideRight, width);
                rest.clear();
                break;
            }
            lines << rest.left(cut);
            rest = rest.mid(cut);
        }
        m_failedDetail->setText(lines.join(QLatin1Char('\n')));
        m_failedDetail->setFixedWidth(width);
    }
    update();
}

// Prepares the background for the current size, so that paintEvent() only has to copy it. A square
// page counts as portrait.
void SplashPage::updateBackground() {
    const bool landscape = width() > height();
    QPixmap& source = landscape ? m_landscape : m_portrait;
    if (source.isNull() || size().isEmpty()) {
        m_backgroundScaled = {};
        return;
    }
    const qreal dpr = devicePixelRatioF();
    const QSize target = size() * dpr;
    // A page larger than the decoded picture: decode it again at the new size.
    if (source.width() < target.width() && source.height() < target.height()) {
        // source refers to the member, so the sharper picture is kept for later resizes. With a
        // 420x840 picture and a 600x1000 page both sides are too small and the file is read again.
        // If that fails, the old picture stays and is stretched.
        QPixmap sharper = loadCovering(landscape ? kLandscape : kPortrait, target);
        if (!sharper.isNull())
            source = std::move(sharper);
    }
    QPixmap scaled = source.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Scaled to cover, cut to the middle.
    const QRect middle((scaled.width() - target.width()) / 2, (scaled.height() - target.height()) / 2,
                       target.width(), target.height());
    // Of a 420x840 picture on a 420x820 page, 10 rows are dropped at the top and 10 at the bottom.
    m_backgroundScaled = scaled.copy(middle);
    // Without the ratio the picture would be drawn too large on a scaled display, since its size
    // is in device pixels.
    m_backgroundScaled.setDevicePixelRatio(dpr);
}

void SplashPage::resizeEvent(QResizeEvent* event) {
    Page::resizeEvent(event);
    updateBackground();
}

void SplashPage::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter painter(this);
    markSurface(painter, rect());
    if (m_backgroundScaled.isNull()) {
        painter.fillRect(rect(), kLightFill);
        return;
    }
    painter.drawPixmap(0, 0, m_backgroundScaled);
}

QCoro::Task<void> SplashPage::initialize() {
    if (!isAlive())
        co_return;
    // Taken before the wait: afterwards the page may be gone, and asking m_life itself would read
    // a deleted object.
    const Attempt alive = m_life.token();
    std::exception_ptr failure;
    try {
        auto steps = runInitSteps();
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    const QString text = errorText(failure);
    // Logged before the token is tested, so a failure leaves a trace even when the page no longer
    // exists. From the test on, members are used.
    log.error(QStringLiteral("初始化失败"), text);
    if (!alive)
        co_return;
    safeSetState(QPointer<SplashPage>(this), [&] {
        m_failed = true;
        m_failureText = text;
        m_loading = false;
        updateView();
    });
}

QCoro::Task<void> SplashPage::runInitSteps() {
    const Attempt alive = m_life.token();
    try {
        Q_EMIT stepsStarted();
        // 1. All five at once.
        auto ads = initAds();
        auto connection = initConnection();
        auto servers = initServers();
        auto version = checkVersion();
        auto groups = initServerGroups();
        // 2. The first three, bounded.
        auto firstThree = allOf(std::move(ads), std::move(connection), std::move(servers));
        // One limit covers all three steps together. If the server list needs 9 s and the others 2
        // s, the start-up goes on after 8 s with whatever has been loaded by then.
        auto bounded = withinLimit(std::move(firstThree), m_timings.initBound);
        const auto outcome = co_await std::move(bounded);
        if (outcome.timedOut())
            log.warn(QStringLiteral("非版本初始化超时保护触发（8秒），强制继续启动"));
        // 3. The version answer.
        const bool goOn = co_await std::move(version);
        if (!alive)
            co_return;
        // 4.
        presetBestNode();
        // 5. The server groups run on by themselves.
        [](QCoro::Task<void> warmUp) -> QCoro::Task<void> {
            // The task comes in as a parameter and not as a capture: parameters are moved into the
            // coroutine's frame, while captures would vanish with the temporary lambda at the
            // first suspension. Nothing of the page is used in here, so it may outlast the page.
            try {
                co_await std::move(warmUp);
                log.info(QStringLiteral("ServerGroup 后台初始化完成"));
            } catch (const std::exception& e) {
                log.warn(QStringLiteral("ServerGroup 后台初始化失败（不影响启动）") + errorText(e));
            }
        }(std::move(groups));
        // 6. and 7.
        if (!isAlive() || !goOn)
            co_return;
        // 8. The minimum stay.
        // Judged by the clock, not by the timer's word alone.
        if (const qint64 left = qint64(m_timings.minimumStay.count()) - m_shownFor.elapsed();
            !m_minimumStayDone || left > 0) {
            // After 3200 ms on screen, 1800 ms of the 5000 are left to wait. If the time is up but
            // the timer has not fired yet, left is zero or less and the wait ends at once.
            auto stay = sleepFor(std::chrono::milliseconds(std::max<qint64>(0, left)));
            co_await std::move(stay);
            if (!alive)
                co_return;
        }
        log.info(QStringLiteral("最小停留时间（5000ms）已满足，准备进入主页"));
        // 9.
        if (isAlive() && !m_failed) {
            auto pause = sleepFor(m_timings.handOver);
            co_await std::move(pause);
            if (!alive)
                co_return;
            // Has to stay the last step, because the page is replaced in this call and no member
            // may be used afterwards.
            navigateToMain();
        }
    } catch (const std::exception& e) {
        log.error(QStringLiteral("初始化步骤失败"), errorText(e));
        // Passed on to initialize(), which shows the retry button. Ordinary errors of a single
        // step end in that step's own handler and do not stop the start-up.
        throw;
    }
}

QCoro::Task<void> SplashPage::initAds() {
    if (!isAlive())
        co_return;
    try {
        const LocaleId locale = m_providers.locale().activeLocale();
        // An empty locale is passed on as no locale at all, so the receiver can tell "not chosen"
        // from a real language.
        const std::optional<LocaleId> given = locale.isEmpty() ? std::nullopt : std::optional(locale);
        log.info(QStringLiteral("初始化 AdService，当前语言: ") +
                 (given ? given->text() : QStringLiteral("null (将使用默认英文)")));
        auto init = m_steps.initAds ? m_steps.initAds(given) : m_providers.ads().init(given);
        co_await std::move(init);
    } catch (const std::exception& e) {
        log.warn(QStringLiteral("AdService 初始化失败，继续启动: ") + errorText(e));
    }
}

QCoro::Task<void> SplashPage::initConnection() {
    if (!isAlive())
        co_return;
    try {
        auto init = m_steps.initConnection ? m_steps.initConnection() : m_providers.connection().init();
        co_await std::move(init);
        log.info(QStringLiteral("ConnectionProvider初始化完成"));
    } catch (const std::exception& e) {
        log.error(QStringLiteral("ConnectionProvider初始化失败"), errorText(e));
    }
}

QCoro::Task<void> SplashPage::initServers() {
    if (!isAlive())
        co_return;
    ServerListSource* list = &m_providers.servers();
    // The list belongs to the providers and may be gone after the wait; the guard then turns null
    // and the log line reports 0 servers.
    QPointer<ServerListSource> guard(list);
    try {
        if (m_steps.initServers) {
            auto init = m_steps.initServers();
            // A list source of another type has no init() to call here and is used as it stands.
            co_await std::move(init);
        } else if (auto* provider = qobject_cast<ServerProvider*>(list)) {
            auto init = provider->init();
            co_await std::move(init);
        }
        log.info(QStringLiteral("ServerProvider初始化完成，服务器数量：") +
                 QString::number(guard ? guard->servers().size() : 0));
    } catch (const std::exception& e) {
        log.error(QStringLiteral("ServerProvider初始化警告"), errorText(e));
    }
}

// Answers whether the start-up may go on. No update, a closed optional update and a failed check
// all give true; a forced update gives false once its dialog is closed, and the splash then stays
// with its spinner.
QCoro::Task<bool> SplashPage::checkVersion() {
    if (!isAlive())
        co_return true;
    const Attempt alive = m_life.token();
    try {
        auto check = m_steps.checkVersion ? m_steps.checkVersion() : VersionService::instance().check(false);
        const VersionCheckResult result = co_await std::move(check);
        if (!result.hasUpdate || !result.updateInfo)
            co_return true;
        // Without a page there is nothing to show the dialog on. The true returned here starts
        // nothing, because runInitSteps() tests its own token right after.
        if (!alive || !isAlive())
            co_return true;
        auto dialog = UIUtils::showUpdateDialog(this, *result.updateInfo, result.forceUpdate);
        co_await std::move(dialog);
        // The page may have been deleted while the dialog was open, so this reads the local result
        // and no member.
        co_return !result.forceUpdate;
    } catch (const std::exception& e) {
        log.error(QStringLiteral("版本检查失败"), errorText(e));
        co_return true;
    }
}

QCoro::Task<void> SplashPage::initServerGroups() {
    if (!isAlive())
        co_return;
    // Nobody awaits this step: the splash is usually gone before the bound ends, so nothing of the
    // page is touched after the wait.
    const auto count = m_steps.serverGroupCount;
    try {
        log.info(QStringLiteral("开始初始化 ServerGroup"));
        auto init =
            m_steps.initServerGroups ? m_steps.initServerGroups() : ServerGroupService::instance().init();
        auto bounded = withinLimit(std::move(init), m_timings.serverGroupBound);
        const auto outcome = co_await std::move(bounded);
        if (outcome.timedOut())
            log.warn(QStringLiteral("ServerGroup 初始化超时（10秒），将使用缓存或返回空数组"));
        else
            outcome.get();
        // Counted after a timeout as well, so the log shows what is available at that moment.
        const int groups = count ? count() : int(ServerGroupService::instance().getGroups().size());
        log.info(QStringLiteral("ServerGroup 初始化完成，当前配置数量：") + QString::number(groups));
        if (groups == 0)
            log.warn(QStringLiteral("ServerGroup 配置为空，v2ray_service 将使用配置文件默认值"));
    } catch (const std::exception& e) {
        log.warn(QStringLiteral("ServerGroup 初始化失败（不影响启动）: ") + errorText(e));
    }
}

// Pings of 80, 45, 45 and 60 give the third node. The result is a copy and stays valid when the
// list changes.
std::optional<ServerNode> SplashPage::bestNode(const std::vector<ServerNode>& servers) {
    std::optional<ServerNode> best;
    for (const ServerNode& node : servers) {
        // "<=": of several with the same lowest ping the last wins.
        if (!best || node.ping <= best->ping)
            best = node;
    }
    return best;
}

// Runs after the bounded wait, because it needs the loaded list. If the list is still empty,
// nothing is selected. A server that is already selected is kept, so an earlier choice is not
// overwritten.
void SplashPage::presetBestNode() {
    if (!isAlive())
        return;
    ConnectionProvider& connection = m_providers.connection();
    if (connection.selectedServer())
        return;
    const auto best = bestNode(m_providers.servers().servers());
    if (!best)
        return;
    connection.setCurrentServer(*best);
    log.info(QStringLiteral("预设最佳节点: %1 (%2ms)").arg(best->name).arg(best->ping));
}

void SplashPage::navigateToMain() {
    if (!isAlive()) {
        log.warn(QStringLiteral("尝试导航但页面已销毁或未挂载"));
        return;
    }
    // Cleared before the main screen is created, so its automatic connect can run again for the
    // new screen.
    ShellFlags::instance().autoConnectAttempted = false;
    m_fade->stop();
    m_float->stop();
    // Looked up before the main screen is made: without a stack the method leaves here, and no
    // screen is left behind without an owner.
    PageStack* pages = stack();
    if (!pages)
        return;
    Page* main = m_steps.makeMainScreen ? m_steps.makeMainScreen(m_providers) : new MainScreen(m_providers);
    // The main screen fades in over the stack's page change.
    auto* effect = new QGraphicsOpacityEffect(main);
    effect->setOpacity(0.0);
    main->setGraphicsEffect(effect);
    auto* fadeIn = new QVariantAnimation(main);
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(1.0);
    fadeIn->setDuration(int(m_timings.mainFadeIn.count()));
    // The handlers hold the effect and the main screen but not this page, since the splash is
    // already gone while the fade runs.
    QObject::connect(fadeIn, &QVariantAnimation::valueChanged, effect,
                     [effect](const QVariant& v) { effect->setOpacity(v.toDouble()); });
    // Removing the effect also deletes it. Left in place, it would make Qt draw the whole screen
    // through an extra buffer on each repaint.
    QObject::connect(fadeIn, &QVariantAnimation::finished, main,
                     [main] { main->setGraphicsEffect(nullptr); });
    // This page is deleted by the replacement: nothing of it is touched after.
    pages->replace(main);
    // Started after the replacement, so the fade does not run before the screen is in the stack.
    // The animation deletes itself at its end.
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
}

void SplashPage::retry() {
    if (!isAlive())
        return;
    // Has to be cleared before the new run, as runInitSteps() does not hand over while it is set.
    // The minimum stay is not started again: its clock runs from the first display, so a retry
    // after 6 s has no further stay to wait for.
    m_failed = false;
    m_failureText.reset();
    m_loading = true;
    updateView();
    initialize();
}

} // namespace tarnix
