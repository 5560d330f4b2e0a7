/*
 * Builds the update dialog's content and runs its two actions. The constructor lays out title,
 * version, notice, change text and buttons from the update record and the localised texts; a
 * required update gets the warning look and no way to postpone. Button clicks start coroutines
 * that nobody awaits, so they pass through a wrapper that logs failures. The content is usually
 * created without a parent through the registered factory, which is why the button styles are
 * applied again when it is shown.
 */
#include "shell/update_dialog.h"

#include "core/error_text.h"
#include "core/tagged_log.h"
#include "services/version_service.h"
#include "ui/icon_view.h"
#include "ui/shared_widgets.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

namespace tarnix {

namespace {

const TaggedLog kLog(QStringLiteral("VersionService"));

// Fire and forget with the failure in the log.
QCoro::Task<void> detached(QCoro::Task<void> task, QString failureLine) {
    // The task is a parameter and so lives in this coroutine's frame; callers can drop the
    // returned task and the work still runs to its end. Without the catch a failure would vanish
    // unseen.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        kLog.error(failureLine, errorText(e));
    }
}

// Makes a wrapping label owned by its parent. The object name lets style sheets and findChild()
// address it.
QLabel* label(const QString& text, const QString& name, int pixelSize, int weight, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setWordWrap(true);
    // Plain text shows markup characters in the update's text literally instead of interpreting
    // them.
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    l->setFont(f);
    return l;
}

} // namespace

// The arguments are moved into members, so the body reads m_info and m_texts; the parameters are
// empty by then. Without a recordPrompt the version service does the recording.
UpdateDialog::UpdateDialog(UpdateInfo info, bool forced, AppLocalizations texts, RecordPrompt recordPrompt,
                           QWidget* parent)
    : QWidget(parent)
    , m_info(std::move(info))
    , m_forced(forced)
    , m_texts(std::move(texts))
    , m_recordPrompt(recordPrompt ? std::move(recordPrompt) : RecordPrompt([] {
        return VersionService::instance().recordUpdatePrompt();
    })) {
    setObjectName(QStringLiteral("updateDialogContent"));
    const Theme& theme = themeOf(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);

    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    auto* titleIcon = new ui::IconView(forced ? ui::Icon::Warning : ui::Icon::UpdateAvailable, 24, this);
    titleIcon->setColor(forced ? kFailureRed : theme.primary);
    titleRow->addWidget(titleIcon);
    titleRow->addWidget(label(forced ? m_texts.importantUpdate() : m_texts.newVersionFound(),
                              QStringLiteral("updateTitle"), 20, 600, this),
                        1);
    column->addLayout(titleRow);

    column->addWidget(
        label(m_texts.versionLabel(m_info.version), QStringLiteral("versionLabel"), 16, 500, this));

    if (forced) {
        auto* notice = new QFrame(this);
        notice->setObjectName(QStringLiteral("forceUpdateNotice"));
        // The selector names this one frame, so the border is not inherited by the icon and text
        // inside. The alpha values are out of 255: 26 is about 10 percent, 77 about 30.
        notice->setStyleSheet(
            QStringLiteral("QFrame#forceUpdateNotice { background: rgba(244, 67, 54, 26);"
                           " border: 1px solid rgba(244, 67, 54, 77); border-radius: 8px; }"));
        auto* row = new QHBoxLayout(notice);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(8);
        auto* warn = new ui::IconView(ui::Icon::Warning, 20, notice);
        warn->setColor(kFailureRed);
        row->addWidget(warn, 0, Qt::AlignTop);
        auto* text =
            label(m_texts.forceUpdateNotice(), QStringLiteral("forceUpdateNoticeText"), 14, 500, notice);
        text->setStyleSheet(
            QStringLiteral("color: %1; background: transparent; border: none;").arg(cssColor(kFailureRed)));
        row->addWidget(text, 1);
        column->addWidget(notice);
    }

    column->addWidget(label(m_texts.updateContent(), QStringLiteral("updateContentHeading"), 15, 600, this));
    // The change text is picked by the key localeKey() derives from the same texts the labels use,
    // so both follow one language.
    column->addWidget(label(m_info.contentForLocale(localeKey(m_texts)), QStringLiteral("updateContentText"),
                            14, 400, this));

    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    // A required update has no such button, so code that looks it up must expect null.
    if (!forced) {
        auto* later = new QPushButton(m_texts.remindLater(), this);
        later->setObjectName(QStringLiteral("remindLaterButton"));
        outlinedButtonStyle(parent).apply(later);
        connect(later, &QPushButton::clicked, this,
                [this] { detached(onRemindLater(), QStringLiteral("记录更新提示时间失败")); });
        actions->addWidget(later);
    }
    auto* download = new QPushButton(m_texts.goToDownload(), this);
    download->setObjectName(QStringLiteral("goToDownloadButton"));
    filledButtonStyle(parent).apply(download);
    connect(download, &QPushButton::clicked, this,
            [this] { detached(onDownload(), QStringLiteral("跳转下载链接失败")); });
    actions->addWidget(download);
    column->addLayout(actions);
    setMinimumWidth(300);
}

void UpdateDialog::showEvent(QShowEvent* event) {
    // Looks the buttons up by the object names given in the constructor; renaming one there
    // without changing it here would silently skip the restyling.
    if (auto* later = findChild<QPushButton*>(QStringLiteral("remindLaterButton")))
        outlinedButtonStyle(this).apply(later);
    if (auto* download = findChild<QPushButton*>(QStringLiteral("goToDownloadButton")))
        filledButtonStyle(this).apply(download);
    QWidget::showEvent(event);
}

// Joins language and country with an underscore: "zh" and "CN" give "zh_CN", while "en" with no
// country gives "en" without a trailing underscore.
QString UpdateDialog::localeKey(const AppLocalizations& texts) {
    const LocaleId& id = texts.localeId();
    return id.country.isEmpty() ? id.language : id.language + QLatin1Char('_') + id.country;
}

QCoro::Task<void> UpdateDialog::onRemindLater() {
    // The dialog goes first; the prompt is recorded even though this widget is then gone.
    RecordPrompt record = m_recordPrompt;
    // No member may be used from here on, since closing can destroy this widget. The function to
    // run was copied into the coroutine frame for that reason.
    UIUtils::closeDialog(this);
    try {
        co_await record();
    } catch (const std::exception& e) {
        // Handled here, so a caller awaiting this does not receive the failure: the dialog is
        // closed either way.
        kLog.error(QStringLiteral("记录更新提示时间失败"), errorText(e));
    }
}

QCoro::Task<void> UpdateDialog::onDownload() {
    // Failures pass on to the caller; for a button click that is the logging wrapper.
    co_await openUpdateDownload(this, m_info, m_forced, m_texts);
}

void UpdateDialog::registerAsUpdateDialog() {
    // The default arguments are evaluated at each call, so every dialog takes the localisation
    // current at its creation. It is returned without a parent, leaving ownership to the caller.
    DialogService::setUpdateDialogFactory(
        [](const UpdateInfo& info, bool forced) -> QWidget* { return new UpdateDialog(info, forced); });
}

} // namespace tarnix
