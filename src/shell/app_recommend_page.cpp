/*
 * Loads the recommended-apps list and draws it in a loop between a state object and its page. The
 * refresh button, the retry button and a pull call loadApps(), which changes the loading flag, the
 * error and the list and then emits changed(); render() reads these three and picks the pane to
 * show. Cards are not updated in place: a new list, a language change or a download signal
 * rebuilds them through makeCard(). The fields must be set before changed() is emitted, because
 * the slot runs inside the emit. The first load waits for showEvent(), as loadApps() does nothing
 * on an unmounted page.
 */
#include "shell/app_recommend_page.h"

#include "core/app_localizations.h"
#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "platform/clock.h"
#include "platform/url_launcher.h"
#include "services/download_provider.h"
#include "services/icon_cache_manager.h"
#include "shell/ad_tile.h"
#include "shell/app_icon_image.h"
#include "sources/service_files.h"
#include "ui/confirm_dialog.h"
#include "ui/desktop_services.h"
#include "ui/elided_text.h"
#include "ui/empty_state_view.h"
#include "ui/icon_view.h"
#include "ui/notice_image.h"
#include "ui/palette.h"
#include "ui/providers.h"
#include "ui/ui_utils.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <exception>

namespace tarnix {

namespace {

const QString kTag = QStringLiteral("AppRecommendPage");
using Json = nlohmann::ordered_json;
// How far past the top the list must be pulled before it loads again.
constexpr int kWheelPull = 240;
// In viewport pixels, while the wheel limit above is in angleDelta units, where a common wheel
// notch counts 120.
constexpr int kDragPull = 80;
constexpr int kIcon = 56;
// Added to both sides of the icon's holder: 56 + 8 = 64, with the icon moved down by 8 so that the
// badge can stand out above it.
constexpr int kBadgeOverlap = 8;

// An icon from the program's assets, covering its 56 x 56 box with rounded corners.
class AssetIcon : public QWidget, public ui::PaintedMarks {
public:
    // The picture must not be null, since painting divides by its scaled size; makeCard() checks
    // this before it builds one.
    AssetIcon(QImage picture, QWidget* parent)
        : QWidget(parent)
        , m_picture(std::move(picture)) {
        setObjectName(QStringLiteral("assetAppIcon"));
        setFixedSize(kIcon, kIcon);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), AppIconImage::kRadius, AppIconImage::kRadius);
        p.setClipPath(clip);
        // Scales the picture until it covers the box, then maps the box back to a centred part of
        // the picture. For 200 x 100 the scaled size is 112 x 56, so the source is 200 * 56 / 112
        // = 100 wide from x = 50 and the full 100 high from y = 0.
        const QSizeF scaled = QSizeF(m_picture.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRectF source((m_picture.width() - m_picture.width() * width() / scaled.width()) / 2,
                            (m_picture.height() - m_picture.height() * height() / scaled.height()) / 2,
                            m_picture.width() * width() / scaled.width(),
                            m_picture.height() * height() / scaled.height());
        p.drawImage(QRectF(rect()), m_picture, source);
        markSurface(p, rect());
    }

private:
    QImage m_picture;
};

// One line cut with an ellipsis at whatever width the row leaves it.
class ElidingLabel : public QLabel {
public:
    // Uses an already styled label as a template: takes over its parent, font, palette and style
    // sheet, then deletes it. The caller must hand over a label it owns and not touch it
    // afterwards.
    ElidingLabel(QString text, QLabel* styled)
        : QLabel(styled->parentWidget())
        , m_full(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setFont(styled->font());
        setPalette(styled->palette());
        setStyleSheet(styled->styleSheet());
        // The width of the text is ignored by the layout, so a long name cannot widen the row, and
        // changing the text in resizeEvent() does not change the width it was cut for.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(m_full);
        setText(m_full);
        delete styled;
    }
    QString fullText() const { return m_full; }

protected:
    // Cuts from the stored full text and not from the shown one, so a label that grows again gets
    // its lost letters back.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // A font set by the style sheet is in force only after polishing; measuring earlier could
        // use the wrong font.
        ensurePolished();
        setText(ui::elidedInOwnDirection(m_full, QFontMetricsF(font()), width()));
    }

private:
    QString m_full;
};

// Reads a picture from the Qt resources, so "assets/a.png" is opened as ":/assets/a.png". A file
// that does not open or is too large gives a null image, which the caller must test for.
QImage assetPicture(const QString& path) {
    QFile file(QLatin1String(":/") + path);
    const ui::NoticeImageLimits limits;
    // The size is checked before readAll(), so an oversized file is not pulled into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > limits.maxBytes)
        return {};
    return ui::decodeNoticeImage(file.readAll(), limits);
}

} // namespace

// ---- state

AppRecommendPageState::AppRecommendPageState(QWidget* context, Settings settings, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_settings(std::move(settings)) {}

// The pointer clears itself when the page is destroyed, so this stays valid to ask after that.
bool AppRecommendPageState::mounted() const {
    return m_context && UIUtils::isMounted(m_context);
}

// The result can also be a path starting with "assets/", which loadApps() reads from the resources
// instead of the network.
QString AppRecommendPageState::fileUrl() const {
    return serviceFileUrl(QString::fromLatin1(kAppRecommendPath), m_settings.baseUrl);
}

QList<RecommendedApp> AppRecommendPageState::parseApps(const QString& body) {
    Json root;
    try {
        root = Json::parse(body.toStdString());
    } catch (const Json::parse_error& e) {
        // Given its own type so that loadApps() can tell broken JSON from a wrong structure and
        // word the message differently.
        throw AppListFormatError(e.what());
    }
    if (!root.is_object())
        throw RecommendedAppError(std::string("the list is not an object but ") + root.type_name());
    QList<RecommendedApp> featured;
    QList<RecommendedApp> others;
    const auto apps = root.find("apps");
    // A missing or null "apps" is an empty list, not an error, and leads to the empty view.
    if (apps == root.end() || apps->is_null())
        return {};
    if (!apps->is_array())
        throw RecommendedAppError(std::string("\"apps\": expected an array, got ") + apps->type_name());
    // An exception from fromJson() is not caught here, so one such entry fails the whole load.
    for (const Json& value : *apps) {
        RecommendedApp app = RecommendedApp::fromJson(value);
        // A missing link and an empty one are treated alike: the card's button would have nothing
        // to open.
        if (app.platformUrl().value_or(QString()).isEmpty())
            continue;
        (app.featured ? featured : others).append(std::move(app));
    }
    // Entries A, B (featured), C, D (featured) come out as B, D, A, C.
    return featured + others;
}

// Runs in the caller until the first co_await. Without a service address, or with a resource file,
// it is therefore finished when the call returns; only the network path suspends.
QCoro::Task<void> AppRecommendPageState::loadApps() {
    if (m_loading || !mounted())
        co_return;
    if (m_settings.baseUrl.trimmed().isEmpty()) {
        // A build without a service recommends nothing; a relative file would only fail.
        AppLogger::instance().info(QStringLiteral("未配置服务地址，没有推荐应用"), kTag);
        m_apps.clear();
        m_error.reset();
        Q_EMIT changed();
        co_return;
    }
    // Set before anything can suspend, so a second call made during the request returns at the
    // first check.
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    // Held in the coroutine's own frame, so it can still be asked after the wait, when this object
    // may be gone.
    const Attempt alive = m_life.token();
    std::optional<QString> failure;
    try {
        const QString url = fileUrl();
        std::optional<QString> body;
        if (url.startsWith(QLatin1String("assets/"))) {
            // A resource that does not open leaves the body unset, which is handled below like a
            // failed download.
            QFile file(QLatin1String(":/") + url);
            if (file.open(QIODevice::ReadOnly))
                body = QString::fromUtf8(file.readAll());
        } else {
            // The shared service and clock are looked up at each load, only when the settings name
            // none.
            HttpService& http = m_settings.http ? *m_settings.http : HttpService::instance();
            const platform::Clock& clock = m_settings.clock ? *m_settings.clock : platform::defaultClock();
            auto fetching = http.getString(addTimeBucketQuery(url, clock.now(), TimeBucket::Hour),
                                           m_settings.receiveTimeout, m_settings.attempts);
            std::optional<QString> fetched = co_await std::move(fetching);
            body = std::move(fetched);
        }
        // The token is tested first: mounted() reads a member and must not run once the object has
        // ended.
        if (!alive || !mounted())
            co_return;
        // Thrown into the handler below, so that a missing body takes the same way out as any
        // other failure.
        if (!body)
            throw std::runtime_error(
                QString(QStringLiteral("Exception: ") + AppLocalizations::current().loadFailed())
                    .toStdString());
        // Parsed into a local list first: if this throws, the list from the last good load is
        // untouched.
        QList<RecommendedApp> apps = parseApps(*body);
        m_apps = std::move(apps);
        // Must come before the signal, because render() looks at the loading flag first and would
        // keep the spinner.
        m_loading = false;
        AppLogger::instance().info(QStringLiteral("推荐应用已加载: %1").arg(m_apps.size()), kTag);
        Q_EMIT changed();
        co_return;
    } catch (const AppListFormatError& e) {
        // This handler has to stand before the general one, since the type derives from
        // std::runtime_error and would be caught there without its prefix.
        failure = QStringLiteral("数据格式错误: ") + QString::fromStdString(e.what());
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    }
    // Needed again on this path, as the request can fail after the page has gone.
    if (!alive || !mounted())
        co_return;
    AppLogger::instance().error(QStringLiteral("加载推荐应用失败"), kTag, failure);
    // The previous list stays; the error view stands in front of it.
    m_loading = false;
    // render() looks at the error before the list, so the error view shows although the old apps
    // are still held; the next load clears it.
    m_error = failure;
    Q_EMIT changed();
}

// Takes the app by value, so a reload that replaces the list cannot change it. Nothing is awaited,
// so the work is done when the call returns.
QCoro::Task<void> AppRecommendPageState::openAppLink(RecommendedApp app) {
    const std::optional<QString> url = app.platformUrl();
    // Apps from parseApps() have a link; this guards calls with any other app.
    if (!url || url->isEmpty())
        co_return;
    // A plain pointer, to be used only right after mounted() has said yes.
    QWidget* context = m_context;
    try {
        // Strict parsing rejects a malformed address, such as one with a space in its path,
        // instead of repairing it.
        const QUrl parsed(url->trimmed(), QUrl::StrictMode);
        if (!parsed.isValid()) {
            if (mounted())
                UIUtils::showToast(context, QStringLiteral("链接格式错误"), kFailureRed);
            co_return;
        }
        // Only web and mail links go to the desktop: the address comes from the service.
        if (platform::UrlLauncher::isAllowed(parsed) && DesktopServices::urlLauncher().open(parsed))
            co_return;
        // Reached both when the scheme is not allowed and when the desktop could not open the
        // link; the user sees the same message.
        if (mounted())
            UIUtils::showToast(context, AppLocalizations::current().cannotOpenDownloadLink(), kFailureRed);
    } catch (const std::exception& e) {
        AppLogger::instance().error(QStringLiteral("打开链接失败"), kTag, errorText(e));
        if (mounted())
            UIUtils::showToast(context, AppLocalizations::current().openLinkFailed(), kFailureRed);
    }
}

// ---- page

AppRecommendPage::AppRecommendPage(Providers& providers, QWidget* parent)
    : AppRecommendPage(providers, AppRecommendSettings{}, parent) {}

// Builds the three panes and the connections but loads nothing. The state is a member and gets the
// page as its context only, not as its QObject parent, so the page does not try to delete it as a
// child.
AppRecommendPage::AppRecommendPage(Providers& providers, AppRecommendSettings settings, QWidget* parent)
    : Page(parent)
    , m_providers(providers)
    , m_state(this, std::move(settings)) {
    setObjectName(QStringLiteral("appRecommendPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    const AppBar bar = makeAppBar({.name = QStringLiteral("appRecommendAppBar"), .endMargin = 8});
    m_title = bar.title;
    const Theme& theme = themeOf(parent);
    auto* refresh =
        new CircleIconButton(ui::Icon::Refresh, 40, 22, Qt::transparent, theme.onSurface, bar.bar);
    refresh->setObjectName(QStringLiteral("refreshAction"));
    // The returned task is dropped on purpose: the coroutine runs on by itself and reports through
    // changed(). A click during a load has no effect.
    connect(refresh, &QAbstractButton::clicked, this, [this] { m_state.loadApps(); });
    m_refresh = refresh;
    bar.row->addWidget(refresh);
    layout->addWidget(bar.bar);

    auto* body = new QWidget(this);
    m_body = new QStackedLayout(body);
    layout->addWidget(body, 1);

    m_spinnerPane = new QWidget(body);
    auto* spinnerLayout = new QVBoxLayout(m_spinnerPane);
    auto* spinner = new ProgressSpinner(theme.primary, 36, m_spinnerPane);
    spinner->setObjectName(QStringLiteral("appRecommendSpinner"));
    spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_body->addWidget(m_spinnerPane);

    m_statePane = new QWidget(body);
    // Holds at most one view, which render() removes and builds anew.
    m_stateLayout = new QVBoxLayout(m_statePane);
    m_stateLayout->setContentsMargins(24, 24, 24, 24);
    m_body->addWidget(m_statePane);

    m_scroll = new QScrollArea(body);
    m_scroll->setObjectName(QStringLiteral("appRecommendList"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(content);
    m_listLayout->setContentsMargins(8, 8, 8, 16);
    m_listLayout->setSpacing(12);
    // The stretch stays last and keeps a short list at the top; rebuildList() inserts its cards in
    // front of it by index.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(content);
    // Wheel and mouse events of a scroll area arrive at its viewport, so the filter sits there and
    // not on the area.
    m_scroll->viewport()->installEventFilter(this);
    // A drag past the top is followed from its press to its release, whatever lies under it.
    m_scroll->viewport()->setMouseTracking(true);
    m_body->addWidget(m_scroll);

    connect(&m_state, &AppRecommendPageState::changed, this, [this] { render(); });
    // The progress bar is part of a card, so a download change means new cards; the other views
    // show none and need no work.
    connect(&providers.downloads(), &DownloadProvider::changed, this, [this] {
        if (m_view == View::List)
            rebuildList();
    });
    // Sets only the bar's texts here, because m_started is still false and nothing is rendered
    // yet.
    retranslate();
    // Shown first as loading: the load starts as soon as the page is on screen.
    m_view = View::Loading;
    m_body->setCurrentWidget(m_spinnerPane);
}

// Null while the spinner or the list is shown.
EmptyStateView* AppRecommendPage::stateView() const {
    return m_stateView;
}

// A page can be shown many times, but only the first time starts a load.
void AppRecommendPage::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    m_state.loadApps();
    // A load that ended at once or did not start must still replace the spinner set by the
    // constructor.
    if (!m_state.isLoading())
        render();
}

// Texts inside cards and state views are fixed when these are built, so a new language needs a
// full render once the page has started.
void AppRecommendPage::retranslate() {
    m_title->setText(AppLocalizations::current().recommendedApps());
    m_refresh->setAccessibleName(AppLocalizations::current().refresh());
    if (m_started)
        render();
}

// The order of the checks is the rule: loading wins over an error, an error over a list that is
// still held, and the empty view comes last.
void AppRecommendPage::render() {
    const AppLocalizations& texts = AppLocalizations::current();
    if (m_stateView) {
        m_stateLayout->removeWidget(m_stateView);
        // Not deleted directly: a click on this view's own button runs loadApps(), changed() and
        // this method in one call chain, so the button is still in use.
        m_stateView->deleteLater();
        m_stateView = nullptr;
    }
    if (m_state.isLoading()) {
        m_view = View::Loading;
        m_body->setCurrentWidget(m_spinnerPane);
        return;
    }
    if (m_state.error()) {
        m_view = View::Error;
        m_stateView = emptyStateView(this, {.icon = ui::Icon::Error,
                                            .text = texts.loadFailed(),
                                            .actionText = texts.retry(),
                                            .onAction = [this] { m_state.loadApps(); },
                                            .iconColor = kFailureRed});
        m_stateView->setObjectName(QStringLiteral("appRecommendError"));
        auto* detail = makeTextLabel(*m_state.error(), 14, 400, kIdleGrey, m_stateView);
        detail->setObjectName(QStringLiteral("appRecommendErrorDetail"));
        detail->setAlignment(Qt::AlignCenter);
        detail->setWordWrap(true);
        // Relies on the empty-state view having a vertical box layout; the cast does not check it.
        auto* column = static_cast<QVBoxLayout*>(m_stateView->layout());
        column->insertWidget(column->indexOf(m_stateView->textLabel()) + 1, detail);
        // Inserted at the same index as the detail, which moves down by one. With the text at
        // index 2 the detail goes to 3, then the gap takes 3 and the detail becomes 4.
        column->insertSpacing(column->indexOf(m_stateView->textLabel()) + 1, 8);
    } else if (!m_state.apps().isEmpty()) {
        m_view = View::List;
        rebuildList();
        m_body->setCurrentWidget(m_scroll);
        return;
    } else {
        m_view = View::Empty;
        m_stateView = emptyStateView(this, {.icon = ui::Icon::Apps,
                                            .text = texts.noRecommendedApps(),
                                            .actionText = texts.refresh(),
                                            .onAction = [this] { m_state.loadApps(); },
                                            .iconColor = kQuietGrey});
        m_stateView->setObjectName(QStringLiteral("appRecommendEmpty"));
    }
    // In both remaining views the button loads again, so its glyph becomes the refresh icon.
    if (QAbstractButton* button = m_stateView->actionButton())
        if (auto* glyph = button->findChild<ui::IconView*>())
            glyph->setIcon(ui::Icon::Refresh);
    m_stateLayout->addWidget(m_stateView);
    m_body->setCurrentWidget(m_statePane);
}

// Replaces every card, so pointers from an earlier cards() call go stale. Order follows the
// state's list.
void AppRecommendPage::rebuildList() {
    for (QWidget* card : std::as_const(m_cards)) {
        m_listLayout->removeWidget(card);
        // Removed from the layout now but destroyed from the event loop, not within the signal
        // that led here.
        card->deleteLater();
    }
    m_cards.clear();
    int at = 0;
    for (const RecommendedApp& app : m_state.apps()) {
        QWidget* card = makeCard(app);
        m_listLayout->insertWidget(at++, card);
        m_cards.append(card);
    }
}

// Builds a snapshot of the app and its download state; later changes appear only through a
// rebuild.
QWidget* AppRecommendPage::makeCard(const RecommendedApp& app) {
    const Theme& theme = themeOf(this);
    const LocaleId locale = AppLocalizations::current().localeId();
    const AppLocalizations& texts = AppLocalizations::current();
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    const std::optional<AppDownloadState> download = m_providers.downloads().stateOf(app.id);
    if (download && download->downloading) {
        auto* progress = new QProgressBar(inner);
        progress->setObjectName(QStringLiteral("appDownloadProgress"));
        progress->setTextVisible(false);
        progress->setFixedHeight(4);
        // Progress is a fraction shown in thousandths: 0.42 becomes 420. With nothing reported
        // yet, the range 0 to 0 makes the bar a busy indicator.
        if (download->progress > 0) {
            progress->setRange(0, 1000);
            progress->setValue(int(download->progress * 1000));
        } else {
            progress->setRange(0, 0);
        }
        column->addWidget(progress);
    }

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* iconHolder = new QWidget(inner);
    iconHolder->setObjectName(QStringLiteral("appIconHolder"));
    iconHolder->setFixedSize(kIcon + kBadgeOverlap, kIcon + kBadgeOverlap);
    QWidget* icon = nullptr;
    // An asset that cannot be decoded leaves the icon unset and falls through; as its path does
    // not start with "http", it ends in the fallback box.
    if (app.icon.startsWith(QLatin1String("assets/"))) {
        QImage picture = assetPicture(app.icon);
        if (!picture.isNull())
            icon = new AssetIcon(std::move(picture), iconHolder);
    }
    if (!icon) {
        // An address that is not http(s) gets no request: the cache answers none and the view
        // shows its fallback box.
        const QString url = app.icon.startsWith(QLatin1String("http")) ? app.icon : QString();
        IconCacheManager& cache =
            m_state.settings().icons ? *m_state.settings().icons : IconCacheManager::instance();
        icon = new AppIconImage(url, theme.isDark(), cache, iconHolder);
    }
    icon->move(0, kBadgeOverlap);
    if (app.featured) {
        auto* badge = makeTextLabel(texts.featured(), 10, 700, readableOn(kWarningOrange), iconHolder);
        badge->setObjectName(QStringLiteral("featuredBadge"));
        badge->setStyleSheet(QStringLiteral("background:%1; border-radius:8px; padding:2px 6px;")
                                 .arg(cssColor(kWarningOrange)));
        // The badge is in no layout, so it must be given its size here before its width is used.
        badge->adjustSize();
        // Positions set by move() are not mirrored by Qt, so the side is chosen by hand. A badge
        // 40 wide starts at 64 - 40 = 24, or at 0 in a right-to-left layout.
        const int x = layoutDirection() == Qt::RightToLeft ? 0 : iconHolder->width() - badge->width();
        badge->move(x, 0);
        badge->raise();
    }
    row->addWidget(iconHolder, 0, Qt::AlignTop);

    auto* middle = new QVBoxLayout;
    middle->setSpacing(4);
    const QString name = app.nameFor(locale);
    // The styled label serves only as a template and is deleted by the constructor.
    auto* nameLabel = new ElidingLabel(name, makeTextLabel(name, 16, 700, theme.onSurface, inner));
    nameLabel->setObjectName(QStringLiteral("appName"));
    middle->addWidget(nameLabel);
    auto* pair = new IconLabelPairRow(app.downloads, app.version, theme, inner);
    pair->setObjectName(QStringLiteral("appStats"));
    middle->addWidget(pair);
    row->addLayout(middle, 1);

    auto* downloadButton = new QPushButton(texts.download(), inner);
    downloadButton->setObjectName(QStringLiteral("downloadButton"));
    ButtonStyle style = filledButtonStyle(this);
    style.fontPixelSize = 14;
    style.fontWeight = 700;
    style.apply(downloadButton);
    // The lambda keeps its own copy of the app, as the reference points into a list that a reload
    // replaces.
    connect(downloadButton, &QPushButton::clicked, this, [this, app] { m_state.openAppLink(app); });
    row->addWidget(downloadButton, 0, Qt::AlignVCenter);
    column->addLayout(row);

    const QString description = app.descriptionFor(locale);
    if (!description.isEmpty()) {
        // Created empty because its font is needed to measure the text that goes in.
        auto* descriptionLabel = makeTextLabel(QString(), 14, 400, bodySmallColor(theme), inner);
        descriptionLabel->setObjectName(QStringLiteral("appDescription"));
        // Cut to two lines for a fixed width of 340, not for the real width of the card; the
        // tooltip keeps the whole text.
        descriptionLabel->setText(elideLines(description, descriptionLabel->font(), 340, 2));
        descriptionLabel->setToolTip(description);
        column->addWidget(descriptionLabel);
    }
    CardContainer* card =
        cardContainer(inner, this, {.margin = QMargins(4, 0, 4, 0), .padding = QMargins(16, 12, 16, 12)});
    card->setObjectName(QStringLiteral("appCard"));
    card->setProperty("appId", app.id);
    return card;
}

// Shared end of the wheel and the drag. Pulling during a load does nothing, as loadApps() returns
// at once.
void AppRecommendPage::pullToRefresh() {
    m_state.loadApps();
}

// Watches the viewport's events and passes them on, except for a press that may begin a pull.
bool AppRecommendPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_scroll->viewport())
        return Page::eventFilter(watched, event);
    QScrollBar* bar = m_scroll->verticalScrollBar();
    // Also true for a list too short to scroll, so it can be pulled as well.
    const bool atTop = bar->value() <= bar->minimum();
    switch (event->type()) {
    case QEvent::Wheel: {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const int dy = wheel->angleDelta().y();
        // Adds up upward turns made at the top: two notches of 120 reach 240 and reload. Any other
        // wheel event, such as a downward turn, starts the count again.
        if (atTop && dy > 0) {
            m_wheelPull += dy;
            if (m_wheelPull >= kWheelPull) {
                m_wheelPull = 0;
                pullToRefresh();
            }
        } else {
            m_wheelPull = 0;
        }
        break;
    }
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        m_dragTriggered = false;
        // Only a left press made at the top starts a pull; any other press clears the start, so
        // its moves are ignored.
        m_dragStartY = atTop && mouse->button() == Qt::LeftButton
                           ? std::optional<int>(int(mouse->position().y()))
                           : std::nullopt;
        if (m_dragStartY) {
            // Taken here, so that the moves of this press come to the list as well.
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A press at y = 30 fires at y = 110. The flag limits it to one reload per press, however
        // far the drag goes on.
        if (m_dragStartY && !m_dragTriggered && mouse->position().y() - *m_dragStartY >= kDragPull) {
            m_dragTriggered = true;
            pullToRefresh();
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        // A pull that ends far enough below its start counts even when no move was reported.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (m_dragStartY && !m_dragTriggered && mouse->position().y() - *m_dragStartY >= kDragPull)
            pullToRefresh();
        // Mouse tracking reports moves without a button too; a start left behind would turn plain
        // hovering into a pull.
        m_dragStartY.reset();
        m_dragTriggered = false;
        break;
    }
    default:
        break;
    }
    // Passed on after being counted, so the list still scrolls as usual.
    return Page::eventFilter(watched, event);
}

} // namespace tarnix
