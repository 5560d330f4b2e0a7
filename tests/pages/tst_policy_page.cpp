// The policy page in a real window: the shipped documents in three languages (one right to left),
// both themes, the error and empty views with retry and pull-to-refresh, and document text that is
// shown as text, never as markup.
#include "core/app_localizations.h"
#include "pages/policy_page.h"
#include "platform/clock.h"
#include "support/artifacts.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/empty_state_view.h"
#include "ui/icon_view.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QtTest>

using namespace tarnix;

namespace {

// Holds the window and the policy page inside it. The page is a child of the shell's page widget,
// so Qt's parent ownership deletes it and the raw pointer is valid only while the shell lives.
// Construction doesn't show anything, which lets a test look at the page before calling show().
struct PageWindow {
    fakes::OverlayWindow shell;
    PolicyPage* page;

    PageWindow(PolicyType type, PolicySources sources, const Theme& theme = buildLightTheme(),
               Qt::LayoutDirection direction = Qt::LeftToRight)
        : shell(theme) {
        // Set before the page exists, so the page and its labels are built under the final
        // direction.
        shell.window.setLayoutDirection(direction);
        page = new PolicyPage(type, std::move(sources), shell.page);
        auto* layout = new QVBoxLayout(shell.page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
    }
    bool show() { return shell.show(); }
    // A failed check here returns from save() only: the test is marked as failed, but its caller
    // runs on. An unset artifact folder therefore fails every test that saves a picture.
    void save(const QString& name) {
        const QString folder = tarnix::testkit::artifactDir();
        QVERIFY2(!folder.isEmpty(), "TARNIX_ARTIFACT_DIR is not set");
        QDir().mkpath(folder);
        QVERIFY(shell.window.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
};

// Replaces the locale alone and leaves the other sources at their defaults. The lambda captures
// both strings by value because it is called after this function has returned.
PolicySources shipped(const QString& language, const QString& country) {
    PolicySources s;
    s.locale = [=] { return LocaleId(language, country); };
    return s;
}

// Switches the process-wide translations for one scope. The destructor also runs when a failed
// check returns early from the test, so the next test doesn't inherit the language. It goes back
// to en_US, not to whatever was current before.
struct LanguageScope {
    explicit LanguageScope(const LocaleId& locale) {
        AppLocalizations::setCurrent(AppLocalizations::load(locale));
    }
    ~LanguageScope() {
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
    }
};

} // namespace

class TstPolicyPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. The tables are shared between
    // page states, so without the reset a row could depend on what an earlier one loaded, and the
    // exact read counts below would not hold.
    void init() { PolicyPageState::resetSharedTables(); }

    void shippedPrivacyInThreeLanguages_data();
    void shippedPrivacyInThreeLanguages();
    void termsInBothThemes_data();
    void termsInBothThemes();
    void errorViewRetriesAndPulls();
    void emptyViewKeepsTheEntryTitle();
    void documentTextIsNeverMarkup();
};

void TstPolicyPage::shippedPrivacyInThreeLanguages_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("country");
    QTest::addColumn<bool>("rightToLeft");
    QTest::addColumn<QString>("title");
    QTest::newRow("en_US") << "en"
                           << "US" << false << "Privacy Policy";
    QTest::newRow("zh_CN") << "zh"
                           << "CN" << false << "隐私政策";
    QTest::newRow("ar_SA") << "ar"
                           << "SA" << true << "سياسة الخصوصية";
}

void TstPolicyPage::shippedPrivacyInThreeLanguages() {
    QFETCH(QString, language);
    QFETCH(QString, country);
    QFETCH(bool, rightToLeft);
    QFETCH(QString, title);
    // Declared before the window, so it is destroyed after it: the page never outlives the
    // language it was built with.
    LanguageScope scope(LocaleId(language, country));
    PageWindow w(PolicyType::Privacy, shipped(language, country), buildLightTheme(),
                 rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // isHidden() is used because isVisible() is false for any widget whose window isn't shown yet,
    // and so would prove nothing here.
    QVERIFY(w.page->refreshButton()->isHidden()); // loading until shown
    QVERIFY(w.show());
    QTRY_COMPARE(w.page->bodyKind(), QStringLiteral("document"));
    QCOMPARE(w.page->titleLabel()->text(), title);
    QVERIFY(w.page->refreshButton()->isVisible());
    QVERIFY(w.page->body()->findChild<QLabel*>(QStringLiteral("policyVersion")));
    // The same count is expected in all three languages, so a translation with a missing section
    // fails its row.
    QCOMPARE(w.page->body()->findChildren<QLabel*>(QStringLiteral("policySectionContent")).size(), 8);
    QCOMPARE(w.page->titleLabel()->isRightToLeft(), rightToLeft);
    QTest::qWait(50);
    w.save(QStringLiteral("privacy_") + language + QLatin1Char('_') + country);
}

void TstPolicyPage::termsInBothThemes_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TstPolicyPage::termsInBothThemes() {
    QFETCH(bool, dark);
    PageWindow w(PolicyType::Terms, shipped(QStringLiteral("en"), QStringLiteral("US")),
                 dark ? buildDarkTheme() : buildLightTheme());
    QVERIFY(w.show());
    QTRY_COMPARE(w.page->bodyKind(), QStringLiteral("document"));
    QCOMPARE(w.page->titleLabel()->text(), QStringLiteral("Terms of Service"));
    QTest::qWait(50);
    w.save(dark ? QStringLiteral("terms_dark") : QStringLiteral("terms_light"));
}

void TstPolicyPage::errorViewRetriesAndPulls() {
    // Shared pointers, because the lambda is copied into the sources: the test and the page's copy
    // must see the same counter and switch.
    auto reads = std::make_shared<int>(0);
    auto broken = std::make_shared<bool>(true);
    PolicySources s = shipped(QStringLiteral("en"), QStringLiteral("US"));
    s.readAsset = [reads, broken](const QString& path) -> std::optional<QByteArray> {
        ++*reads;
        // Valid JSON, but with a list as its root, so the read succeeds and the failure comes from
        // the content.
        if (*broken)
            return QByteArray("[]");
        return readPolicyResource(path);
    };
    PageWindow w(PolicyType::Privacy, s);
    QVERIFY(w.show());
    QTRY_COMPARE(w.page->bodyKind(), QStringLiteral("error"));
    QCOMPARE(w.page->titleLabel()->text(), QStringLiteral("Privacy Policy"));
    auto* view = w.page->body()->findChild<EmptyStateView*>();
    QVERIFY(view);
    QCOMPARE(view->textLabel()->text(), AppLocalizations::current().loadFailed());
    QCOMPARE(view->icon()->icon(), ui::Icon::Error); // a list root: the parse kind
    QCOMPARE(view->icon()->color(), QColor(0xEF, 0x53, 0x50));
    QTest::qWait(50);
    w.save(QStringLiteral("privacy_error"));

    // A wheel turn past the top reads again (still broken).
    auto* area = qobject_cast<QScrollArea*>(w.page->body());
    QVERIFY(area);
    // An angle delta of 120 is one wheel notch upwards. The area is already at its top, so the
    // notch can't scroll and counts as a pull.
    QWheelEvent wheel(QPointF(100, 100), area->viewport()->mapToGlobal(QPointF(100, 100)), QPoint(0, 120),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(area->viewport(), &wheel);
    // The counter is awaited first because the body is already "error" from the first load. Reads
    // go 1 on opening, 2 after the pull and 3 after the retry.
    QTRY_COMPARE(*reads, 2);
    QTRY_COMPARE(w.page->bodyKind(), QStringLiteral("error"));

    *broken = false;
    // Looked up again, since the reload may have replaced the view found earlier.
    view = w.page->body()->findChild<EmptyStateView*>();
    QVERIFY(view->actionButton());
    QTest::mouseClick(view->actionButton(), Qt::LeftButton);
    QTRY_COMPARE(w.page->bodyKind(), QStringLiteral("document"));
    QCOMPARE(*reads, 3);
}

void TstPolicyPage::emptyViewKeepsTheEntryTitle() {
    PolicySources s = shipped(QStringLiteral("en"), QStringLiteral("US"));
    // The only entry is for zh_CN while the page asks for en_US, and it has no sections. The page
    // still takes its title from that entry, but has nothing to list.
    s.readAsset = [](const QString&) -> std::optional<QByteArray> {
        return QByteArray(R"({"policies":{"zh_CN":{"title":"Nothing here"}}})");
    };
    PageWindow w(PolicyType::Privacy, s, buildDarkTheme());
    QVERIFY(w.show());
    QTRY_COMPARE(w.page->bodyKind(), QStringLiteral("empty"));
    QCOMPARE(w.page->titleLabel()->text(), QStringLiteral("Nothing here"));
    auto* view = w.page->body()->findChild<EmptyStateView*>();
    QCOMPARE(view->textLabel()->text(), AppLocalizations::current().noContent());
    QVERIFY(!view->actionButton());
    QTest::qWait(50);
    w.save(QStringLiteral("privacy_empty_dark"));
}

void TstPolicyPage::documentTextIsNeverMarkup() {
    PolicySources s = shipped(QStringLiteral("en"), QStringLiteral("US"));
    s.readAsset = [](const QString&) -> std::optional<QByteArray> {
        return QByteArray(R"({"policies":{"en_US":{"title":"<i>T</i>","sections":[
            {"title":"<b>x</b>","content":"<b>x</b> and <img src=\"file:///etc/hostname\">"}]}}})");
    };
    PageWindow w(PolicyType::Privacy, s);
    QVERIFY(w.show());
    QTRY_COMPARE(w.page->bodyKind(), QStringLiteral("document"));
    // The title label is plain text, so its tags stay as typed. The section label is checked for
    // escaped tags instead: "<b>" must be held as "&lt;b&gt;", and no image tag may survive to
    // load a local file.
    QCOMPARE(w.page->titleLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(w.page->titleLabel()->text(), QStringLiteral("<i>T</i>"));
    auto* content = w.page->body()->findChild<QLabel*>(QStringLiteral("policySectionContent"));
    QVERIFY(content->text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
    QVERIFY(!content->text().contains(QStringLiteral("<img")));
    // The document above gives no version, so no label is made for one.
    QVERIFY(!w.page->body()->findChild<QLabel*>(QStringLiteral("policyVersion")));
}

QTEST_MAIN(TstPolicyPage)
#include "tst_policy_page.moc"
