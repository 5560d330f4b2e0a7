// The add/edit server page in a real window: the form follows the schema at once, keystrokes
// rebuild only what depends on them, the eye button, the remark limit, a link added by clicks
// reaching the preferences file, the edit mode, and pictures of both tabs in both themes.
#include "pages/add_custom_server_page.h"

#include "core/app_localizations.h"
#include "core/http_service.h"
#include "nodes/custom_server_store.h"
#include "nodes/store_fixture.h"
#include "pages/page_window.h"
#include "sources/server_provider.h"
#include "sources/subscription_manager.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/node_config_compare.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/field_decoration.h"
#include "ui/overlay_host.h"
#include "ui/page_stack.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// A 420 x 820 window with the page stack and the overlay, as the root of the interface has them.

template <typename W> W* child(QWidget* in, const QString& name) {
    return in->findChild<W*>(name);
}

// How far apart two colours are: the sum of the channels' differences.
int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The visible field widget of a form field, or none.
QWidget* shownField(AddCustomServerPage* page, const QString& name) {
    QWidget* w = page->findChild<QWidget*>(QStringLiteral("field_") + name);
    return w && w->isVisible() ? w : nullptr;
}

} // namespace

class TestAddCustomServerPage : public QObject {
    Q_OBJECT

    std::unique_ptr<StoreFixture> f;
    std::unique_ptr<PageWindow> w;

    AddCustomServerPage* open(ServerPageArguments args, ServerListSource* servers = nullptr) {
        auto* page = new AddCustomServerPage(std::move(args), *f->store, servers);
        w->stack->push(page);
        if (!w->show())
            return nullptr;
        // The start-up runs after the first frame.
        if (!QTest::qWaitFor([page] { return page->model().schema() != nullptr; }, 5000))
            return nullptr;
        return page;
    }
    // A new page in a window of the theme, right to left where asked.
    AddCustomServerPage* openInLook(const Theme& theme, bool rtl, int tab) {
        w.reset();
        w = std::make_unique<PageWindow>(theme);
        if (rtl)
            w->window.setLayoutDirection(Qt::RightToLeft);
        return openNew(tab);
    }
    AddCustomServerPage* openNew(int tab) {
        ServerPageArguments a;
        a.initialTab = tab;
        return open(a);
    }

private Q_SLOTS:
    void init() {
        f = std::make_unique<StoreFixture>();
        w = std::make_unique<PageWindow>();
    }
    void cleanup() {
        w.reset();
        f.reset();
    }

    void vlessTransportShowsHostAndPathAtOnce() {
        AddCustomServerPage* page = openNew(1);
        QVERIFY(page);
        QCOMPARE(page->currentTab(), 1);
        QVERIFY(
            chooseByKeys(child<QComboBox>(page, QStringLiteral("protocolSelect")), QStringLiteral("vless")));
        QCOMPARE(page->model().protocol(), QStringLiteral("vless"));
        QVERIFY(!shownField(page, QStringLiteral("path")));
        QVERIFY(chooseByKeys(child<QComboBox>(page, QStringLiteral("input_type")), QStringLiteral("ws")));
        QTRY_VERIFY(shownField(page, QStringLiteral("path")));
        QVERIFY(shownField(page, QStringLiteral("host")));
        QVERIFY(!shownField(page, QStringLiteral("seed")));
        QVERIFY(page->findChild<QWidget*>(QStringLiteral("section_transport")));
    }

    // Escape on an open drop-down closes only the drop-down: the page and what was typed stay. The
    // next Escape, with no drop-down open, leaves the page as before.
    void escapeOnAnOpenDropDownClosesOnlyIt_data() {
        QTest::addColumn<QString>("select");
        QTest::newRow("protocol") << QStringLiteral("protocolSelect");
        QTest::newRow("a select of the form") << QStringLiteral("input_type");
    }
    void escapeOnAnOpenDropDownClosesOnlyIt() {
        QFETCH(QString, select);
        AddCustomServerPage* page = openNew(1);
        QVERIFY(page);
        auto* address = child<QLineEdit>(page, QStringLiteral("input_address"));
        QVERIFY(address);
        address->setFocus();
        QTest::keyClicks(address, QStringLiteral("typed.example"));
        auto* combo = child<QComboBox>(page, select);
        QVERIFY(combo);
        combo->setFocus();
        combo->showPopup();
        QTRY_VERIFY(QApplication::activePopupWidget());
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        const QPointer<AddCustomServerPage> shown(page);
        QTest::qWait(50); // a page leaving would have started by now
        QVERIFY2(shown && w->stack->top() == shown.data(), "Escape on the drop-down left the page");
        QCOMPARE(child<QLineEdit>(page, QStringLiteral("input_address"))->text(),
                 QStringLiteral("typed.example"));
        // The offscreen platform gives the focus back to no one when a popup closes.
        w->window.activateWindow();
        combo->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), combo);
        QTest::keyClick(combo, Qt::Key_Escape);
        QTRY_VERIFY(!shown || w->stack->top() != shown.data());
    }

    // A wheel turn over a select the user has not picked scrolls the form and leaves the select's
    // value (and the form) as they were; once the select has the focus the wheel changes it.
    void wheelOverASelectScrollsTheForm() {
        AddCustomServerPage* page = openNew(1);
        QVERIFY(page);
        QVERIFY(
            chooseByKeys(child<QComboBox>(page, QStringLiteral("protocolSelect")), QStringLiteral("vless")));
        auto* network = child<QComboBox>(page, QStringLiteral("input_type"));
        QVERIFY(network);
        QCOMPARE(network->currentData().toString(), QStringLiteral("tcp"));
        auto* area = child<QScrollArea>(page, QStringLiteral("manualTab"));
        QVERIFY(area);
        QScrollBar* bar = area->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        // The select in the middle of the visible part, with room to scroll further down.
        area->ensureWidgetVisible(network, 0, area->viewport()->height() / 2);
        QVERIFY(bar->value() < bar->maximum());
        QVERIFY(network->visibleRegion().boundingRect().contains(network->rect().center()));
        QVERIFY(!network->hasFocus());
        // A real turn would first give the focus to a select that takes it by the wheel.
        QVERIFY(!(network->focusPolicy() & Qt::WheelFocus & ~Qt::StrongFocus));
        const int before = bar->value();
        const int rebuilds = page->formRebuildCount();

        const auto turn = [](QWidget* target) {
            const QPointF at = QRectF(target->rect()).center();
            QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(target, &wheel);
        };
        turn(network);
        QCOMPARE(network->currentData().toString(), QStringLiteral("tcp"));
        QCOMPARE(page->model().formValues().value(QStringLiteral("type")).toString(), QStringLiteral("tcp"));
        QCOMPARE(page->formRebuildCount(), rebuilds);
        QVERIFY2(bar->value() > before, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(bar->value())));

        // Picked (focused), the select takes the wheel.
        network = child<QComboBox>(page, QStringLiteral("input_type"));
        network->setFocus();
        QTRY_VERIFY(network->hasFocus());
        turn(network);
        QVERIFY(network->currentData().toString() != QStringLiteral("tcp"));
    }

    void keystrokesRebuildOnlyForControllingFields() {
        AddCustomServerPage* page = openNew(1);
        QVERIFY(page);
        QVERIFY(chooseByKeys(child<QComboBox>(page, QStringLiteral("protocolSelect")),
                             QStringLiteral("hysteria2")));
        QTRY_VERIFY(child<QLineEdit>(page, QStringLiteral("input_address")));
        const int before = page->formRebuildCount();
        QTest::keyClicks(child<QLineEdit>(page, QStringLiteral("input_address")),
                         QStringLiteral("127.0.0.1"));
        QCOMPARE(page->formRebuildCount(), before);
        QCOMPARE(page->model().formValues().value(QStringLiteral("address")).toString(),
                 QStringLiteral("127.0.0.1"));

        // The port-hopping interval depends on the port-hopping text: that field rebuilds the form,
        // and the typing goes on in it.
        QVERIFY(!shownField(page, QStringLiteral("portHoppingInterval")));
        QLineEdit* hopping = child<QLineEdit>(page, QStringLiteral("input_portHopping"));
        hopping->setFocus();
        QTest::keyClick(hopping, Qt::Key_2);
        QTRY_VERIFY(shownField(page, QStringLiteral("portHoppingInterval")));
        QVERIFY(page->formRebuildCount() > before);
        // The rebuilt editor of the same field has the window's focus again.
        QLineEdit* again = child<QLineEdit>(page, QStringLiteral("input_portHopping"));
        QVERIFY(again != hopping);
        QTRY_COMPARE(w->window.focusWidget(), static_cast<QWidget*>(again));
        QTest::keyClicks(again, QStringLiteral("0000-30000"));
        QCOMPARE(page->model().formValues().value(QStringLiteral("portHopping")).toString(),
                 QStringLiteral("20000-30000"));
        // A number field takes digits only.
        QLineEdit* port = child<QLineEdit>(page, QStringLiteral("input_port"));
        port->clear();
        QTest::keyClicks(port, QStringLiteral("8a4b"));
        QCOMPARE(port->text(), QStringLiteral("84"));
        QCOMPARE(page->model().formValues().value(QStringLiteral("port")), QVariant::fromValue(qint64(84)));
    }

    void eyeButtonUnmasks() {
        AddCustomServerPage* page = openNew(1);
        QVERIFY(page);
        QVERIFY(
            chooseByKeys(child<QComboBox>(page, QStringLiteral("protocolSelect")), QStringLiteral("trojan")));
        QTRY_VERIFY(child<QLineEdit>(page, QStringLiteral("input_password")));
        QCOMPARE(child<QLineEdit>(page, QStringLiteral("input_password"))->echoMode(), QLineEdit::Password);
        QTest::mouseClick(child<QToolButton>(page, QStringLiteral("eye_password")), Qt::LeftButton);
        QTRY_COMPARE(child<QLineEdit>(page, QStringLiteral("input_password"))->echoMode(), QLineEdit::Normal);
        QTest::mouseClick(child<QToolButton>(page, QStringLiteral("eye_password")), Qt::LeftButton);
        QTRY_COMPARE(child<QLineEdit>(page, QStringLiteral("input_password"))->echoMode(),
                     QLineEdit::Password);
    }

    void remarkRefusesTheTwentyFirstCharacter() {
        AddCustomServerPage* page = openNew(0);
        QVERIFY(page);
        QCOMPARE(page->currentTab(), 0);
        QLineEdit* remark = child<QLineEdit>(page, QStringLiteral("remarkInput"));
        QTest::keyClicks(remark, QStringLiteral("abcdefghijklmnopqrstuvwxy"));
        QCOMPARE(remark->text(), QStringLiteral("abcdefghijklmnopqrst"));
        QCOMPARE(page->model().remarkController().text(), QStringLiteral("abcdefghijklmnopqrst"));
    }

    // Every field of every schema is built with its controller: nothing is reported missing.
    void everyProtocolBuildsItsFields() {
        AddCustomServerPage* page = openNew(1);
        QVERIFY(page);
        LogCapture capture;
        for (const QString& protocol : ServerFormModel::supportedProtocols()) {
            QVERIFY(chooseByKeys(child<QComboBox>(page, QStringLiteral("protocolSelect")), protocol));
            QTRY_COMPARE(page->model().protocol(), protocol);
            for (const FormSection& section : page->model().schema()->sections())
                for (const auto& [name, spec] : section.fields)
                    if (page->model().isFieldVisible(spec))
                        QVERIFY2(shownField(page, name), qPrintable(protocol + QLatin1Char('.') + name));
        }
        QVERIFY(!capture.entries().join(u'\n').contains(QStringLiteral("控制器缺失")));
    }

    // A text field the form holds no controller for is an empty place, and says so in the log.
    void fieldWithoutControllerIsAnEmptyPlace() {
        AddCustomServerPage* page = openNew(1);
        QVERIFY(page);
        LogCapture capture;
        FormFieldSpec ghost;
        ghost.type = FormFieldType::Text;
        ghost.label = QStringLiteral("ghost");
        std::unique_ptr<QWidget> place(page->buildFormField(QStringLiteral("ghost"), ghost));
        QVERIFY(place);
        QCOMPARE(place->sizeHint().height() <= 0 || place->maximumHeight() == 0, true);
        QVERIFY(!place->findChild<QLineEdit*>());
        QVERIFY(capture.entries().join(u'\n').contains(QStringLiteral("控制器缺失: ghost")));
    }

    // A required field without label shows no lone " *".
    void emptyRequiredLabelShowsNothing() {
        const InputDecoration d = fieldDecoration(w->stack, {.label = QString(), .required = true});
        QVERIFY(d.labelText.isEmpty());
        const InputDecoration r =
            fieldDecoration(w->stack, {.label = QStringLiteral("Host"), .required = true});
        QCOMPARE(r.labelText, QStringLiteral("Host *"));
    }

    // Pasting a link and pressing "add" stores it in the preferences file and hands the record back.
    void addingALinkByClicksStoresIt() {
        fakes::RecordingDesktop desktop;
        const QString link = vlessLink(QStringLiteral("127.0.0.1"), 1, QStringLiteral("clicked"));
        desktop.clipboard.setText(link);
        ServerPageArguments a;
        a.initialTab = 0;
        auto* page = new AddCustomServerPage(a, *f->store, nullptr);
        auto result = w->stack->pushForResult(page);
        QVERIFY(w->show());
        QTRY_VERIFY(page->model().schema());
        QTest::mouseClick(child<QPushButton>(page, QStringLiteral("pasteLinkButton")), Qt::LeftButton);
        QCOMPARE(child<QPlainTextEdit>(page, QStringLiteral("shareLinkInput"))->toPlainText(), link);
        QTest::mouseClick(child<QPushButton>(page, QStringLiteral("importButton")), Qt::LeftButton);
        const QVariant closed = await(std::move(result), std::chrono::milliseconds(20000));
        const auto added = addedServersOf(closed);
        QVERIFY(added);
        QCOMPARE(int(added->records.size()), 1);
        QTRY_VERIFY(w->host->toast());

        // On disk, as the next start reads it.
        await(f->prefs->settle());
        QFile file(f->prefs->filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json prefs = Json::parse(file.readAll().toStdString());
        const Json list = Json::parse(prefs.at("custom_servers_v2ray").get<std::string>());
        QCOMPARE(int(list.size()), 1);
        QCOMPARE(str(list[0], "shareLink"), link);
        QCOMPARE(str(list[0], "protocol"), QStringLiteral("vless"));
        const QString folder = tarnix::testkit::artifactDir();
        if (!folder.isEmpty()) {
            QFile::remove(folder + QStringLiteral("/preferences.json"));
            QVERIFY(QFile::copy(f->prefs->filePath(), folder + QStringLiteral("/preferences.json")));
        }
    }

    // Edit mode opens the form with the protocol fixed; the copy button gives the opening link; a
    // saved edit reaches the real server list.
    void editMode() {
        fakes::RecordingDesktop desktop;
        const QString link = QStringLiteral("trojan://pw@127.0.0.1:1?security=tls&sni=a.example#before");
        const ServerSaveResult saved = await(f->store->saveCustomServer(QStringLiteral("before"), link));
        QVERIFY(saved.success && saved.server);
        HttpService http;
        SubscriptionManager subscriptions(*f->prefs, http, *f->store, f->clock);
        ServerProvider servers(*f->prefs, *f->store, subscriptions);
        await(servers.loadCustomNodes());
        const QString id = str(*saved.server, "id");
        QVERIFY(servers.findServerById(id));

        ServerPageArguments a;
        a.nodeId = id;
        a.shareLink = link;
        a.name = QStringLiteral("before");
        a.initialTab = 0;
        auto* page = new AddCustomServerPage(a, *f->store, &servers);
        auto result = w->stack->pushForResult(page);
        QVERIFY(w->show());
        QTRY_COMPARE(page->model().protocol(), QStringLiteral("trojan"));
        QCOMPARE(page->currentTab(), 1);
        QVERIFY(!child<QComboBox>(page, QStringLiteral("protocolSelect"))->isEnabled());
        QCOMPARE(child<QLineEdit>(page, QStringLiteral("input_address"))->text(),
                 QStringLiteral("127.0.0.1"));

        page->setCurrentTab(0);
        QPlainTextEdit* linkInput = child<QPlainTextEdit>(page, QStringLiteral("shareLinkInput"));
        QCOMPARE(linkInput->toPlainText(), link);
        linkInput->setPlainText(QStringLiteral("changed"));
        QTest::mouseClick(child<QPushButton>(page, QStringLiteral("copyShareLinkButton")), Qt::LeftButton);
        QCOMPARE(desktop.clipboard.text(), link);

        page->setCurrentTab(1);
        QLineEdit* address = child<QLineEdit>(page, QStringLiteral("input_address"));
        address->selectAll();
        QTest::keyClicks(address, QStringLiteral("127.0.0.9"));
        QTest::mouseClick(child<QPushButton>(page, QStringLiteral("saveFormButton")), Qt::LeftButton);
        const QVariant closed = await(std::move(result), std::chrono::milliseconds(20000));
        QCOMPARE(closed, QVariant(true));
        const auto node = servers.findServerById(id);
        QVERIFY(node);
        QVERIFY(node->shareLink->contains(QStringLiteral("127.0.0.9")));
        QCOMPARE(node->name, QStringLiteral("before"));
    }

    // Opened and saved by the button without a change, each protocol's node stays as it was, also
    // where the form hides what the link holds (h2 spelled http, a header under QUIC, a path under a
    // TCP http header, an obfs plugin).
    void unchangedSaveKeepsTheNode_data() {
        QTest::addColumn<QString>("link");
        const auto b64 = [](const QByteArray& text) { return QString::fromLatin1(text.toBase64()); };
        const Json vmess = {{"v", "2"},
                            {"ps", "n"},
                            {"add", "127.0.0.1"},
                            {"port", "1"},
                            {"id", kUuid.toStdString()},
                            {"aid", "0"},
                            {"scy", "auto"},
                            {"net", "quic"},
                            {"type", "srtp"},
                            {"host", "aes-128-gcm"},
                            {"path", "k"},
                            {"tls", "tls"},
                            {"sni", "s.example"}};
        QTest::newRow("vmess quic with a header")
            << QStringLiteral("vmess://") + b64(QByteArray::fromStdString(vmess.dump()));
        QTest::newRow("vless h2 spelled http")
            << QStringLiteral("vless://%1@127.0.0.1:1?security=tls&sni=s&type=http&host=h&path=%2Fp")
                   .arg(kUuid);
        QTest::newRow("trojan tcp http header")
            << QStringLiteral("trojan://pw@127.0.0.1:1?type=tcp&headerType=http&host=h&path=%2Fp&sni=s");
        QTest::newRow("ss obfs plugin")
            << QStringLiteral("ss://%1@127.0.0.1:1/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Do.example")
                   .arg(b64("chacha20-ietf-poly1305:pw"));
        QTest::newRow("socks") << QStringLiteral("socks://%1@127.0.0.1:1").arg(b64("user:pw"));
        QTest::newRow("wireguard") << QStringLiteral(
            "wireguard://sk@127.0.0.1:1?publickey=pk&address=10.0.0.2%2F32&mtu=1420&reserved=1,2,3");
        QTest::newRow("hysteria2") << QStringLiteral(
            "hysteria2://pw@127.0.0.1:1?sni=s&obfs=salamander&obfs-password=op&mport=20000-30000");
    }
    void unchangedSaveKeepsTheNode() {
        QFETCH(QString, link);
        const ServerSaveResult saved = await(f->store->saveCustomServer(QStringLiteral("before"), link));
        QVERIFY2(saved.success && saved.server, qPrintable(saved.error + QLatin1Char(' ') + saved.message));
        ServerPageArguments a;
        a.nodeId = str(*saved.server, "id");
        a.shareLink = link;
        a.name = QStringLiteral("before");
        auto* page = new AddCustomServerPage(a, *f->store, nullptr);
        auto result = w->stack->pushForResult(page);
        QVERIFY(w->show());
        QTRY_VERIFY(page->model().schema() != nullptr);
        QTest::mouseClick(child<QPushButton>(page, QStringLiteral("saveFormButton")), Qt::LeftButton);
        QCOMPARE(await(std::move(result), std::chrono::milliseconds(20000)), QVariant(true));
        const Json stored = f->stored();
        QCOMPARE(int(stored.size()), 1);
        const Json& before = (*saved.server)["v2rayConfig"];
        const Json& after = stored[0]["v2rayConfig"];
        QVERIFY2(sameNodeConfig(before, after),
                 (str(stored[0], "shareLink").toStdString() + "\nbefore: " + proxyOutboundText(before) +
                  "\nafter:  " + proxyOutboundText(after))
                     .c_str());
    }

    // The back button is an icon of the program's icon font in the theme's text colour (no platform
    // picture in other colours), its arrow pointing back: to the left, to the right right to left.
    void backButtonInTheProgramsLook_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("rtl");
        QTest::newRow("light") << false << false;
        QTest::newRow("dark") << true << false;
        QTest::newRow("ar_SA") << false << true;
    }
    void backButtonInTheProgramsLook() {
        QFETCH(bool, dark);
        QFETCH(bool, rtl);
        const Theme& theme = dark ? buildDarkTheme() : buildLightTheme();
        AddCustomServerPage* page = openInLook(theme, rtl, 0);
        QVERIFY(page);
        auto* back = child<QAbstractButton>(page, QStringLiteral("backButton"));
        QVERIFY(back);
        const QImage shot = w->window.grab().toImage();
        QVERIFY(saveShot(w->window, QStringLiteral("add_custom_server_page_back_%1")
                                        .arg(QString::fromLatin1(QTest::currentDataTag()))));
        const qreal ratio = shot.devicePixelRatio();
        const QRect box(back->mapTo(&w->window, QPoint()), back->size());
        int ink = 0, foreign = 0;
        qint64 inkX = 0;
        QRect inked;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor c = shot.pixelColor((QPointF(x, y) * ratio).toPoint());
                if (distance(c, theme.onSurface) < 60) {
                    ++ink;
                    inkX += x;
                    inked |= QRect(x, y, 1, 1);
                } else if (c.hsvSaturation() > 100 && c.value() > 60) {
                    ++foreign; // a colour: neither the grey background, the text colour, nor between
                }
            }
        }
        QVERIFY2(ink >= 30, qPrintable(QString::number(ink)));
        QVERIFY2(foreign <= 2, qPrintable(QString::number(foreign)));
        // The head of the arrow is its heavy end.
        const double centre = double(inkX) / ink;
        const double middle = inked.left() + (inked.width() - 1) / 2.0;
        QVERIFY2(rtl ? centre > middle : centre < middle,
                 qPrintable(QStringLiteral("%1 %2").arg(centre).arg(middle)));
    }

    // The tabs and the form's scroll bar in the theme's colours: the tabs on the page's own
    // background with the chosen one underlined in the primary colour, the scroll bar a thin groove
    // of that background with a rounded handle in the text colour, faint.
    void tabsAndScrollBarInTheThemesColours_data() { backButtonInTheProgramsLook_data(); }
    void tabsAndScrollBarInTheThemesColours() {
        QFETCH(bool, dark);
        QFETCH(bool, rtl);
        const Theme& theme = dark ? buildDarkTheme() : buildLightTheme();
        AddCustomServerPage* page = openInLook(theme, rtl, 1);
        QVERIFY(page);
        QVERIFY(
            chooseByKeys(child<QComboBox>(page, QStringLiteral("protocolSelect")), QStringLiteral("vless")));
        auto* area = child<QScrollArea>(page, QStringLiteral("manualTab"));
        QScrollBar* bar = area->verticalScrollBar();
        QTRY_VERIFY(bar->isVisible());
        auto* tabs = child<QTabBar>(page, QStringLiteral("tabs"));
        QVERIFY(tabs);
        QCOMPARE(tabs->currentIndex(), 1);
        const QImage shot = w->window.grab().toImage();
        QVERIFY(saveShot(w->window, QStringLiteral("add_custom_server_page_tabs_%1")
                                        .arg(QString::fromLatin1(QTest::currentDataTag()))));
        const qreal ratio = shot.devicePixelRatio();
        const auto at = [&](QWidget* in, QPoint p) {
            return shot.pixelColor((QPointF(in->mapTo(&w->window, p)) * ratio).toPoint());
        };
        const auto near = [&](const QColor& got, const QColor& want, int within) {
            return distance(got, want) <= within
                       ? QString()
                       : QStringLiteral("%1 instead of %2").arg(got.name(), want.name());
        };
        const QColor page0 = theme.pageBackground;
        // The tab not chosen: the page's background beside its label, no underline.
        const QRect other = tabs->tabRect(0);
        QString why = near(at(tabs, QPoint(other.left() + 4, other.center().y())), page0, 12);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("tab: ") + why));
        why = near(at(tabs, QPoint(other.center().x(), other.bottom() - 1)), page0, 12);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("tab underline: ") + why));
        // The chosen tab: underlined in the primary colour.
        const QRect chosen = tabs->tabRect(1);
        why = near(at(tabs, QPoint(chosen.center().x(), chosen.bottom() - 1)), theme.primary, 24);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("chosen underline: ") + why));
        why = near(at(tabs, QPoint(chosen.left() + 4, chosen.center().y())), page0, 12);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("chosen tab: ") + why));

        // The scroll bar: thin, no arrow buttons, a groove of the background and a faint handle.
        QVERIFY2(bar->width() <= 10, qPrintable(QString::number(bar->width())));
        QVERIFY(bar->value() == 0 && bar->maximum() > 0);
        const int x = bar->width() / 2;
        const QColor handleColour = at(bar, QPoint(x, 20));
        const QColor blend =
            QColor::fromRgbF(page0.redF() + (theme.onSurface.redF() - page0.redF()) * 0.3,
                             page0.greenF() + (theme.onSurface.greenF() - page0.greenF()) * 0.3,
                             page0.blueF() + (theme.onSurface.blueF() - page0.blueF()) * 0.3);
        why = near(handleColour, blend, 30);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("handle: ") + why));
        why = near(at(bar, QPoint(x, bar->height() - 3)), page0, 12);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("groove: ") + why));
    }

    void pictures_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void pictures() {
        QFETCH(bool, dark);
        w.reset();
        w = std::make_unique<PageWindow>(dark ? buildDarkTheme() : buildLightTheme());
        AddCustomServerPage* page = openNew(0);
        QVERIFY(page);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        QTest::keyClicks(child<QLineEdit>(page, QStringLiteral("remarkInput")), QStringLiteral("Office"));
        QVERIFY(saveShot(w->window, QStringLiteral("add_custom_server_page_links_") + theme));
        page->setCurrentTab(1);
        QVERIFY(
            chooseByKeys(child<QComboBox>(page, QStringLiteral("protocolSelect")), QStringLiteral("vless")));
        QVERIFY(
            chooseByKeys(child<QComboBox>(page, QStringLiteral("input_security")), QStringLiteral("tls")));
        QTest::keyClicks(child<QLineEdit>(page, QStringLiteral("input_address")),
                         QStringLiteral("127.0.0.1"));
        QTest::qWait(50);
        QVERIFY(saveShot(w->window, QStringLiteral("add_custom_server_page_form_") + theme));
    }
};

QTEST_MAIN(TestAddCustomServerPage)
#include "tst_add_custom_server_page.moc"
