/*
 * Fills a page with two list editors, one per tab, from stored texts and writes them back after a
 * check. Loading happens once, in the constructor. A paste changes only the editor of the tab
 * shown, while a save reads both editors, whichever tab is in front, and hands their texts to the
 * compiler. Its result decides what follows: invalid entries end the save with a warning,
 * otherwise both cleaned texts and the compiled rules go to the store and the editors take the
 * cleaned texts. One saving flag covers both tabs, so their save buttons change together.
 */
#include "pages/custom_filter_page.h"

#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"
#include "ui/confirm_dialog.h"
#include "ui/counted_text_input.h"
#include "ui/desktop_services.h"
#include "ui/icon_view.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace tarnix {

namespace {
const TaggedLog& log() {
    static const TaggedLog l(QStringLiteral("customfilter"));
    return l;
}

constexpr std::chrono::milliseconds kInvalidToast{5000};

// Counts for the log lines: newlines plus one, so "a\nb" gives 2 and "a\n" also gives 2, the empty
// last line included. Empty text needs its own case, or it would count as one line.
int lineCount(const QString& text) {
    return text.isEmpty() ? 0 : int(text.count(u'\n')) + 1;
}

QString key(const char* k) {
    return QString::fromLatin1(k);
}

// A button with an icon (or, while busy, a spinner) before its bold text.
QPushButton* iconButton(const QString& text, ui::Icon icon, const QColor& color, QWidget* parent,
                        ui::IconView** iconOut = nullptr, ProgressSpinner** spinnerOut = nullptr) {
    // The button gets no text of its own, since icon, spinner and label are child widgets in its
    // layout. The accessible name therefore has to carry the text for assistive tools.
    auto* button = new QPushButton(parent);
    button->setAccessibleName(text);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    // Equal stretches at both ends keep the icon and label together in the middle, however wide
    // the button grows.
    row->addStretch(1);
    auto* iconView = new ui::IconView(icon, 20, button);
    iconView->setColor(color);
    // The children cover part of the button, so they let the mouse through and a click on the icon
    // or label still lands on the button.
    iconView->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(iconView);
    // Only a caller that asks for a spinner gets one. It starts hidden, and as a layout gives
    // hidden widgets no room, swapping its visibility with the icon's puts it in the icon's place.
    if (spinnerOut) {
        *spinnerOut = new ProgressSpinner(color, 18, button);
        (*spinnerOut)->setObjectName(QStringLiteral("saveSpinner"));
        (*spinnerOut)->setAttribute(Qt::WA_TransparentForMouseEvents);
        (*spinnerOut)->hide();
        row->addWidget(*spinnerOut);
    }
    auto* label = makeTextLabel(text, 15, 700, color, button);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label);
    row->addStretch(1);
    if (iconOut)
        *iconOut = iconView;
    return button;
}
} // namespace

// Matches one character at a time: Latin letters, digits, dot, hyphen, underscore, colon, slash
// and line break. A space or a comma falls outside it.
const char* const CustomFilterPage::kAllowedCharacters = "[a-zA-Z0-9\\.\\-\\_\\:\\/\\n]";

QString invalidEntriesMessage(const CustomFilterCompileResult& result, const AppLocalizations& texts) {
    QStringList lines;
    // The names are the keys looked up in invalidEntries, so they must equal those the compiler
    // files its entries under; the order here is the order of the lines shown.
    const std::pair<QString, QString> lists[] = {
        {QStringLiteral("domainWhitelist"), texts.domainWhitelistInvalidEntries()},
        {QStringLiteral("domainBlacklist"), texts.domainBlacklistInvalidEntries()},
    };
    for (const auto& [name, label] : lists) {
        // value() answers an empty list for a name that is not in the result, so a list without
        // invalid entries needs no separate check.
        const QStringList entries = result.invalidEntries.value(name);
        if (entries.isEmpty())
            continue;
        // Five invalid entries a to e give "a, b, c..." after the label; exactly three are shown
        // without the dots, as nothing was left out.
        lines << label + QStringLiteral(": ") + entries.mid(0, 3).join(QStringLiteral(", ")) +
                     (entries.size() >= 4 ? QStringLiteral("...") : QString());
    }
    return lines.join(u'\n');
}

// "Example.COM " pasted onto "a.org" gives "a.org\nexample.com". Trimming touches only the two
// ends of the whole clipboard text, so line breaks and spaces between several pasted entries stay.
QString textAfterPaste(const QString& current, const QString& clipboard) {
    const QString pasted = clipboard.trimmed().toLower();
    if (pasted.isEmpty())
        return current;
    return current.isEmpty() ? pasted : current + u'\n' + pasted;
}

// The clock is kept as a reference, so one passed in must outlive the page. A null store is kept
// as null and resolved by store() at each use.
CustomFilterPage::CustomFilterPage(PreferencesStore* store, const platform::Clock* clock, QWidget* parent)
    : Page(parent)
    , m_store(store)
    , m_clock(clock ? *clock : platform::defaultClock()) {
    log().info(QStringLiteral("初始化黑白名单管理页面"));
    setObjectName(QStringLiteral("customFilterPage"));
    const AppLocalizations& t = AppLocalizations::current();
    const QRegularExpression allowed(QString::fromLatin1(kAllowedCharacters));
    m_whitelist = new CountedTextInput(t.domainWhitelistHint(), allowed, this);
    m_whitelist->setObjectName(QStringLiteral("whitelistEditor"));
    m_blacklist = new CountedTextInput(t.domainBlacklistHint(), allowed, this);
    m_blacklist->setObjectName(QStringLiteral("blacklistEditor"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const AppBar bar = makeAppBar({.title = t.customFilterList()});
    bar.title->setObjectName(QStringLiteral("customFilterTitle"));
    column->addWidget(bar.bar);

    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("customFilterTabs"));
    m_tabs->setExpanding(true);
    m_tabs->setDrawBase(false);
    m_tabs->addTab(t.customWhitelist());
    m_tabs->addTab(t.customBlacklist());
    column->addWidget(m_tabs);

    m_pages = new QStackedWidget(this);
    // Index 0 is the whitelist and 1 the blacklist. The tab titles, this array and the stacked
    // pages must keep the same order, because the tab bar's index is passed straight to the stack
    // and also picks the buttons and the paste target.
    m_tabWidgets[0] = buildTab(m_whitelist);
    m_tabWidgets[1] = buildTab(m_blacklist);
    for (const Tab& tab : m_tabWidgets)
        m_pages->addWidget(tab.page);
    column->addWidget(m_pages, 1);
    connect(m_tabs, &QTabBar::currentChanged, m_pages, &QStackedWidget::setCurrentIndex);

    loadLists();
}

CustomFilterPage::~CustomFilterPage() {
    log().debug(QStringLiteral("销毁页面,释放资源"));
}

PreferencesStore& CustomFilterPage::store() const {
    return m_store ? *m_store : PreferencesStore::instance();
}

// Builds one tab around an existing editor and returns plain pointers; the widgets belong to their
// Qt parents. The page has no parent yet and gets one when the constructor adds it to the stack.
CustomFilterPage::Tab CustomFilterPage::buildTab(CountedTextInput* editor) {
    const Theme& theme = UIUtils::theme(this);
    const AppLocalizations& t = AppLocalizations::current();
    Tab tab{};
    tab.page = new QWidget;
    auto* column = new QVBoxLayout(tab.page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* info = new QFrame(tab.page);
    info->setObjectName(QStringLiteral("filterHintBox"));
    // The rule names the box by its object name, so its border and background do not spread to the
    // icon and label inside.
    info->setStyleSheet(
        QStringLiteral("#filterHintBox { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(cssColor(withAlpha(theme.primary, 0.1)), cssColor(withAlpha(theme.primary, 0.3))));
    auto* infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(12, 12, 12, 12);
    infoRow->setSpacing(8);
    auto* infoIcon = new ui::IconView(ui::Icon::Info, 20, info);
    infoIcon->setColor(theme.primary);
    infoRow->addWidget(infoIcon, 0, Qt::AlignTop);
    auto* hint = makeTextLabel(t.filterHint(), 14, 400, theme.onSurface, info);
    hint->setObjectName(QStringLiteral("filterHint"));
    hint->setWordWrap(true);
    infoRow->addWidget(hint, 1);
    column->addWidget(info);

    editor->setParent(tab.page);
    column->addWidget(editor, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    tab.paste = iconButton(t.pasteUrl(), ui::Icon::Paste, theme.primary, tab.page);
    tab.paste->setObjectName(QStringLiteral("pasteButton"));
    outlinedButtonStyle(this).apply(tab.paste);
    // Fetched before the save button is built, because its foreground colours the icon, label and
    // spinner on the filled background.
    const ButtonStyle filled = filledButtonStyle(this);
    tab.save = iconButton(t.save(), ui::Icon::Save, filled.foreground, tab.page, &tab.saveIcon, &tab.spinner);
    tab.save->setObjectName(QStringLiteral("saveButton"));
    filled.apply(tab.save);
    buttons->addWidget(tab.paste, 1);
    buttons->addWidget(tab.save, 1);
    column->addLayout(buttons);

    // The lambdas drop the returned task. A QCoro task starts running at the call and goes on
    // after its handle is gone, so nothing has to hold it.
    connect(tab.paste, &QPushButton::clicked, this, [this] { pasteFromClipboard(); });
    connect(tab.save, &QPushButton::clicked, this, [this] { save(); });
    return tab;
}

// Any index but 1 means the first tab, so the -1 of a tab bar without a current tab still yields a
// valid button.
QPushButton* CustomFilterPage::pasteButton() const {
    return m_tabWidgets[m_tabs->currentIndex() == 1 ? 1 : 0].paste;
}

QPushButton* CustomFilterPage::saveButton() const {
    return m_tabWidgets[m_tabs->currentIndex() == 1 ? 1 : 0].save;
}

// A key that was never stored reads as an empty text, which leaves its editor empty and is logged
// as 0 lines.
void CustomFilterPage::loadLists() {
    log().info(QStringLiteral("开始加载已保存的黑白名单配置"));
    const QString whitelist = store().getString(key(kFilterWhitelistKey)).value_or(QString());
    const QString blacklist = store().getString(key(kFilterBlacklistKey)).value_or(QString());
    m_whitelist->setText(whitelist);
    m_blacklist->setText(blacklist);
    log().info(QStringLiteral("配置加载完成 - 白名单:") + QString::number(lineCount(whitelist)) +
               QStringLiteral("行, 黑名单:") + QString::number(lineCount(blacklist)) + QStringLiteral("行"));
}

// Switches the buttons of both tabs, since one save covers both lists. The flag is set before the
// signal goes out, so a slot that asks isSaving() gets the new state.
void CustomFilterPage::setSaving(bool saving) {
    m_saving = saving;
    for (const Tab& tab : m_tabWidgets) {
        tab.save->setEnabled(!saving);
        tab.saveIcon->setVisible(!saving);
        tab.spinner->setVisible(saving);
    }
    Q_EMIT savingChanged(saving);
}

QCoro::Task<void> CustomFilterPage::pasteFromClipboard() {
    const AppLocalizations& t = AppLocalizations::current();
    const QString clip = DesktopServices::clipboard().text();
    // A null text and an empty one are told apart only for the message: null means the clipboard
    // holds no text, empty that its text has no characters.
    if (clip.isNull() || clip.isEmpty()) {
        UIUtils::showToast(this, clip.isNull() ? t.clipboardNoText() : t.clipboardEmpty(), kWarningOrange);
        co_return;
    }
    const bool black = m_tabs->currentIndex() == 1;
    CountedTextInput* target = black ? m_blacklist : m_whitelist;
    const QString next = textAfterPaste(target->text(), clip);
    // Reached with a clipboard of nothing but whitespace: textAfterPaste() returned the old text,
    // so there is no change and no success toast.
    if (next == target->text())
        co_return;
    // Set directly, past the character filter: the compiler judges such text when saving.
    target->setText(next);
    UIUtils::showToast(this, black ? t.pastedToDomainBlacklist() : t.pastedToDomainWhitelist(),
                       kSuccessGreen);
}

QCoro::Task<void> CustomFilterPage::save() {
    // The disabled buttons stop clicks, but save() is public and can be called directly; this
    // keeps two saves from overlapping.
    if (m_saving)
        co_return;
    log().info(QStringLiteral("准备保存配置,启动后台处理..."));
    // The page can be destroyed while the worker compiles. The pointer lives in the coroutine's
    // frame and turns null then, which is the only way to learn of it after the wait.
    QPointer<CustomFilterPage> self(this);
    setSaving(true);
    const AppLocalizations& t = AppLocalizations::current();
    // Named, not inside the co_await: see CONTRIBUTING.md, "Awaiting and stopping".
    CustomFilterInput input{m_whitelist->text(), m_blacklist->text()};
    QCoro::Task<CustomFilterCompileResult> compiling =
        compileCustomFilterInWorker(std::move(input), m_clock.nowMs());
    const CustomFilterCompileResult result = co_await std::move(compiling);
    // The order matters: hasFinished() is a call on this page, so it may run only once the pointer
    // has shown that the page still exists.
    if (!self || hasFinished())
        co_return;
    if (!result.invalidEntries.isEmpty()) {
        // Nothing is stored and the editors keep their text, so the user can correct it.
        UIUtils::showToast(this, invalidEntriesMessage(result, t), kWarningOrange, kInvalidToast);
        setSaving(false);
        co_return;
    }
    log().info(QStringLiteral(">>> 保存详情: 规则JSON长度: ") + QString::number(result.rulesJson.size()) +
               QStringLiteral(" <<<"));
    // Written in this order, and && stops at the first refusal, so the rules are stored only after
    // both list texts were accepted.
    const bool ok = store().setString(key(kFilterWhitelistKey), result.whitelistText) &&
                    store().setString(key(kFilterBlacklistKey), result.blacklistText) &&
                    store().setString(key(kFilterRulesCacheKey), result.rulesJson);
    // The editors are not touched on this path, so the user's text stays and the save can be tried
    // again.
    if (!ok) {
        log().error(QStringLiteral("保存配置异常"), QStringLiteral("the preferences could not be written"));
        UIUtils::showToast(this,
                           t.operationFailed() + QStringLiteral(": ") +
                               QStringLiteral("the preferences could not be written"),
                           kFailureRed);
        setSaving(false);
        co_return;
    }
    // Only now do the editors take the cleaned texts, so what they show equals what was stored.
    m_whitelist->setText(result.whitelistText);
    m_blacklist->setText(result.blacklistText);
    UIUtils::showToast(this, t.saved(), kSuccessGreen);
    setSaving(false);
}

} // namespace tarnix
