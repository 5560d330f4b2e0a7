/*
 * Drives ServerFormModel without a window, on the custom server store of a fixture, and checks
 * what the page would show, store and close with. Most tests open the model through newPage() or
 * editPage(), which also run its start-up, then act as the user would: they change fields or put
 * text in the share link controller and await saveForm() or importConfig(). The returned
 * PageOutcome carries the toast and the closing value, and the fixture's stored() gives the list
 * to compare with. The store is new for each test, and cleanup() puts the process-wide language
 * back to English.
 */
#include "pages/server_form_model.h"

#include "core/app_localizations.h"
#include "engine/server_list_source.h"
#include "nodes/batch_import.h"
#include "nodes/custom_server_store.h"
#include "nodes/share_link_to_form.h"
#include "nodes/store_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/loopback_targets/loopback_targets.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// A server list of fixed nodes, standing in for the provider the page looks its node up in.
class FixedServerList : public ServerListSource {
public:
    std::vector<ServerNode> nodes;
    bool throwOnLookup = false;
    std::vector<ServerNode> servers() const override { return nodes; }
    // The switch is tested before the search, so a lookup can fail even for a listed node. The
    // first node with the id wins, and an unknown id gives nullopt, on which the model uses the
    // passed link.
    std::optional<ServerNode> findServerById(const QString& id) const override {
        if (throwOnLookup)
            throw std::runtime_error("lookup failed");
        for (const ServerNode& n : nodes)
            if (n.id == id)
                return n;
        return std::nullopt;
    }
    void setPing(const QString&, int) override {}
};

ServerNode node(const QString& id, const QString& name, const QString& link) {
    ServerNode n;
    n.id = id;
    n.name = name;
    n.shareLink = link;
    n.isCustom = true;
    return n;
}

// Its parts can be told apart in the tests: the password is searched for in the logs, and the
// remark after '#' differs from the names the pages pass, so it would show if the link's own name
// were taken.
const QString kTrojan =
    QStringLiteral("trojan://s3cretpass@127.0.0.1:1?security=tls&sni=a.example&type=tcp#from-link");
// A WireGuard key is 32 bytes in Base64, so these have a valid length. Different fill bytes keep
// the own key and the peer's key distinguishable.
const QString kWgKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
const QString kWgPeer = QString::fromLatin1(QByteArray(32, 'p').toBase64());

// Types the values into a fresh form of the protocol, as the user would.
void fill(ServerFormModel& m, const QString& protocol,
          std::initializer_list<std::pair<const char*, const char*>> texts) {
    // The protocol comes first because it decides which fields have a controller. On a model that
    // was filled before, fields shared by both protocols keep their earlier texts unless they are
    // listed here.
    m.setProtocol(protocol);
    for (const auto& [name, text] : texts)
        m.editField(QString::fromUtf8(name), QString::fromUtf8(text));
}

// The fields a valid server of each protocol needs besides address and port.
struct ProtocolCase {
    const char* protocol;
    std::vector<std::pair<const char*, QString>> fields;
};

// Built anew on each call; the data function walks it for row names and the test picks its case by
// index, so both must see the same order. For socks the list of extra fields is empty: address and
// port are enough.
std::vector<ProtocolCase> protocolCases() {
    const QString uuid = kUuid;
    return {
        {"vmess", {{"id", uuid}}},
        {"vless", {{"id", uuid}}},
        {"trojan", {{"password", QStringLiteral("pw-trojan")}}},
        {"ss", {{"password", QStringLiteral("pw-ss")}}},
        {"socks", {}},
        {"wireguard", {{"secretKey", kWgKey}, {"publicKey", kWgPeer}}},
        {"hysteria2", {{"auth", QStringLiteral("pw-hy2")}}},
    };
}

bool logged(const LogCapture& capture, const QString& text) {
    for (const QString& e : capture.entries())
        if (e.contains(text))
            return true;
    return false;
}

// Returns the entry itself, so a failing check can print the line that holds the text. Empty means
// no entry has it.
QString anyLogHolding(const LogCapture& capture, const QString& text) {
    for (const QString& e : capture.entries())
        if (e.contains(text))
            return e;
    return {};
}

} // namespace

class TestServerFormModel : public QObject {
    Q_OBJECT

    std::unique_ptr<StoreFixture> f;

    // A page without a node id, which makes it a new server. Tab 0 is the page for pasted links,
    // tab 1 the form.
    std::unique_ptr<ServerFormModel> newPage(int tab = 1) {
        ServerPageArguments a;
        a.initialTab = tab;
        auto m = std::make_unique<ServerFormModel>(a, *f->store, nullptr);
        // The constructor leaves the schema unset; before this call there are no fields to edit.
        m->initFromArguments();
        return m;
    }

    // A stored record to edit, and the page opened on it.
    std::unique_ptr<ServerFormModel> editPage(const QString& link,
                                              std::function<QCoro::Task<void>()> reload = {},
                                              const FixedServerList* list = nullptr) {
        // The record has to be in the store first: the edit is saved under its id, and the store
        // gives that id out itself.
        const ServerSaveResult saved = await(f->store->saveCustomServer(QStringLiteral("old"), link));
        // QVERIFY returns from the function without a value and cannot be used in a helper that
        // returns one, so a failed set-up ends the run with qFatal.
        if (!saved.success || !saved.server)
            qFatal("the record to edit was not stored: %s",
                   qPrintable(saved.error + QLatin1Char(' ') + saved.message));
        ServerPageArguments a;
        a.nodeId = str(*saved.server, "id");
        a.shareLink = link;
        a.name = QStringLiteral("old");
        auto m = std::make_unique<ServerFormModel>(a, *f->store, list, std::move(reload));
        m->initFromArguments();
        return m;
    }

private Q_SLOTS:
    void init() { f = std::make_unique<StoreFixture>(); }
    // Runs after a failed test as well. The language is process-wide, and tests that switch to
    // Chinese or German would otherwise change the texts the next test compares.
    void cleanup() {
        f.reset();
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
    }

    void detectLinkProtocol_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("protocol");
        QTest::newRow("empty") << QString() << "vmess";
        QTest::newRow("hy2 upper") << "HY2://pw@127.0.0.1:443"
                                   << "hysteria2";
        QTest::newRow("hy2 mixed") << "Hy2://pw@127.0.0.1:443"
                                   << "hysteria2";
        QTest::newRow("vless upper") << "VLESS://id@127.0.0.1:443"
                                     << "vless";
        QTest::newRow("only the first separator") << "ss://a://b"
                                                  << "ss";
        QTest::newRow("no scheme: whole text lower-cased") << "Some Pasted Text"
                                                           << "some pasted text";
    }
    void detectLinkProtocol() {
        QFETCH(QString, link);
        QFETCH(QString, protocol);
        QCOMPARE(ServerFormModel::detectLinkProtocol(link), protocol);
    }

    // The lists are compared whole, so the order of supportedProtocols() is fixed here along with
    // the names.
    void displayNames() {
        QStringList shown;
        for (const QString& p : ServerFormModel::supportedProtocols())
            shown << ServerFormModel::protocolDisplayName(p);
        QCOMPARE(shown, words("VMESS,VLESS,TROJAN,Shadowsocks,SOCKS,WIREGUARD,HYSTERIA2"));
    }

    // Labels are compared exactly: only the listed spellings are translated.
    void labelsAndHints_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isHint");
        QTest::addColumn<QString>("shown");
        QTest::newRow("host translated") << "host" << false << "主机名";
        QTest::newRow("Host as written") << "Host" << false << "Host";
        // Two spellings lead to one translation; "host" and "Host" above do not, since a spelling
        // that is not listed comes back unchanged.
        QTest::newRow("Private Key") << "Private Key" << false << "私钥";
        QTest::newRow("secretKey") << "secretKey" << false << "私钥";
        QTest::newRow("literal label") << "mldsa65Verify" << false << "mldsa65Verify";
        QTest::newRow("empty label") << "" << false << "";
        QTest::newRow("hint key") << "remarkHint" << true << "可选，用于识别节点";
        QTest::newRow("literal hint") << "1-65535" << true << "1-65535";
        QTest::newRow("hint compared exactly") << "RemarkHint" << true << "RemarkHint";
    }
    void labelsAndHints() {
        QFETCH(QString, text);
        QFETCH(bool, isHint);
        QFETCH(QString, shown);
        // In Chinese a translation differs from its key, so a translated label cannot be mistaken
        // for one that was passed through.
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("zh"), QStringLiteral("CN"))));
        QCOMPARE(isHint ? ServerFormModel::localizedFieldHint(text)
                        : ServerFormModel::localizedFieldLabel(text),
                 shown);
    }

    void sectionTitles() {
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("zh"), QStringLiteral("CN"))));
        QCOMPARE(ServerFormModel::localizedSectionTitle(QStringLiteral("tls")), QStringLiteral("安全设置"));
        // Bandwidth has no title of its own and shares the one of the advanced section. A section
        // name without a translation is shown as it is.
        QCOMPARE(ServerFormModel::localizedSectionTitle(QStringLiteral("bandwidth")),
                 ServerFormModel::localizedSectionTitle(QStringLiteral("advanced")));
        QCOMPARE(ServerFormModel::localizedSectionTitle(QStringLiteral("wireguard")),
                 QStringLiteral("wireguard"));
    }

    // Every field of every schema gets what it is edited through: a controller for text, password
    // and number fields, a value among its options for selects, a boolean for switches.
    void everyFieldHasItsControl() {
        // One model goes through the protocols in turn, so controllers and values left by one
        // protocol would show up in the checks of the next.
        auto m = newPage();
        QStringList protocols = ServerFormModel::supportedProtocols();
        for (const QString& protocol : protocols) {
            m->setProtocol(protocol);
            QCOMPARE(m->protocol(), protocol);
            QVERIFY(m->schema());
            for (const FormSection& section : m->schema()->sections())
                for (const auto& [name, spec] : section.fields) {
                    const QString where = protocol + QLatin1Char('.') + name;
                    switch (spec.effectiveType()) {
                    case FormFieldType::Text:
                    case FormFieldType::Password:
                    case FormFieldType::Number:
                        QVERIFY2(m->fieldController(name), qPrintable(where));
                        break;
                    case FormFieldType::Select:
                        // The options can depend on other values, so they are asked for with the
                        // current form. A selected value outside them would be one the user cannot
                        // pick.
                        QVERIFY2(spec.optionsFor(m->formValues()).contains(m->selectValue(name, spec)),
                                 qPrintable(where));
                        break;
                    case FormFieldType::Switch:
                        QVERIFY2(m->formValues().value(name).typeId() == QMetaType::Bool, qPrintable(where));
                        break;
                    }
                    if (spec.effectiveType() == FormFieldType::Password)
                        QVERIFY2(m->isPasswordHidden(name), qPrintable(where));
                }
            // The remark has a controller under each protocol, whether or not the schema lists it;
            // the loop below therefore lets it through.
            QVERIFY(m->fieldController(QStringLiteral("remark")));
            // No controller survives for a field the schema does not have.
            for (const QString& name : m->controllerNames())
                QVERIFY2(m->schema()->field(name) || name == QLatin1String("remark"), qPrintable(name));
        }
    }

    void protocolSwitchKeepsSharedTexts() {
        auto m = newPage();
        fill(*m, QStringLiteral("vmess"), {{"address", "127.0.0.9"}, {"port", "8443"}, {"remark", "mine"}});
        // vmess calls its transport net, vless calls it type. The choice ws is not carried over:
        // type starts at tcp and net is dropped from the values.
        m->chooseValue(QStringLiteral("net"), QStringLiteral("ws"));
        m->setProtocol(QStringLiteral("vless"));
        QCOMPARE(m->fieldController(QStringLiteral("address"))->text(), QStringLiteral("127.0.0.9"));
        QCOMPARE(m->formValues().value(QStringLiteral("port")), QVariant::fromValue(qint64(8443)));
        QCOMPARE(m->formValues().value(QStringLiteral("remark")).toString(), QStringLiteral("mine"));
        // Selects start again from their defaults.
        QCOMPARE(m->formValues().value(QStringLiteral("type")).toString(), QStringLiteral("tcp"));
        QCOMPARE(m->formValues().value(QStringLiteral("security")).toString(), QStringLiteral("none"));
        QVERIFY(!m->formValues().contains(QStringLiteral("net")));
    }

    void protocolSwitchMasksAndReleases() {
        auto m = newPage();
        fill(*m, QStringLiteral("trojan"), {{"password", "pw"}, {"host", "h.example"}});
        m->togglePasswordHidden(QStringLiteral("password"));
        QVERIFY(!m->isPasswordHidden(QStringLiteral("password")));
        // A QPointer turns null when its object is destroyed. No event loop runs between the
        // switch and the check, so setProtocol() has to destroy the controller itself, not leave
        // it to a deferred delete.
        QPointer<FieldController> host = m->fieldController(QStringLiteral("host"));
        QPointer<FieldController> password = m->fieldController(QStringLiteral("password"));
        m->setProtocol(QStringLiteral("ss"));
        // The mask is reset by the switch, although the password's controller and its text stay
        // the same.
        QVERIFY(m->isPasswordHidden(QStringLiteral("password")));
        QVERIFY2(!host, "the trojan-only host controller must be released");
        QCOMPARE(password.data(), m->fieldController(QStringLiteral("password")));
        QCOMPARE(password->text(), QStringLiteral("pw"));
        // A default fills a kept field only while it is empty.
        m->editField(QStringLiteral("port"), QString());
        m->setProtocol(QStringLiteral("socks"));
        QCOMPARE(m->fieldController(QStringLiteral("port"))->text(), QStringLiteral("1080"));
    }

    void keystrokesRefreshOnlyControllingFields() {
        auto m = newPage();
        m->setProtocol(QStringLiteral("hysteria2"));
        // Spied on from here, after setProtocol(), so that the refreshes counted come from the
        // edits alone.
        QSignalSpy refreshes(m.get(), &ServerFormModel::refreshRequested);
        m->editField(QStringLiteral("address"), QStringLiteral("127.0.0.1"));
        m->editField(QStringLiteral("auth"), QStringLiteral("x"));
        // A refresh is for fields whose value decides whether others are shown. Typing an address
        // changes no other field, so it asks for none.
        QCOMPARE(refreshes.count(), 0);
        const FormFieldSpec* interval = m->schema()->field(QStringLiteral("portHoppingInterval"));
        QVERIFY(!m->isFieldVisible(*interval));
        // Filling portHopping brings up the interval and asks for one refresh; emptying it hides
        // the interval again.
        m->editField(QStringLiteral("portHopping"), QStringLiteral("20000-30000"));
        QCOMPARE(refreshes.count(), 1);
        QVERIFY(m->isFieldVisible(*interval));
        m->editField(QStringLiteral("portHopping"), QString());
        QVERIFY(!m->isFieldVisible(*interval));
        QVERIFY(m->isControllingField(QStringLiteral("portHopping")));
        QVERIFY(!m->isControllingField(QStringLiteral("address")));
    }

    // The columns are samples of field names, not full lists. Each name must exist in the vless
    // schema, because the test dereferences what field() returns.
    void transportShowsItsFields_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("hidden");
        QTest::newRow("ws") << "ws" << words("path,host") << words("seed,serviceName,headerType");
        QTest::newRow("kcp") << "kcp" << words("seed,headerType") << words("path,host");
        QTest::newRow("grpc") << "grpc" << words("serviceName,mode,authority") << words("path");
    }
    void transportShowsItsFields() {
        QFETCH(QString, transport);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, hidden);
        auto m = newPage();
        m->setProtocol(QStringLiteral("vless"));
        QSignalSpy refreshes(m.get(), &ServerFormModel::refreshRequested);
        m->chooseValue(QStringLiteral("type"), transport);
        QCOMPARE(refreshes.count(), 1);
        for (const QString& name : shown)
            QVERIFY2(m->isFieldVisible(*m->schema()->field(name)), qPrintable(name));
        for (const QString& name : hidden)
            QVERIFY2(!m->isFieldVisible(*m->schema()->field(name)), qPrintable(name));
    }

    // The header type "http" exists only for TCP; under mKCP the form keeps a header it offers.
    void dependentSelectFollowsItsOptions() {
        auto m = newPage();
        m->setProtocol(QStringLiteral("vless"));
        // The new form starts on tcp, where http is offered. Switching to kcp takes http out of
        // the options, and the value falls back to none instead of staying on a choice that is not
        // offered.
        m->chooseValue(QStringLiteral("headerType"), QStringLiteral("http"));
        m->chooseValue(QStringLiteral("type"), QStringLiteral("kcp"));
        QCOMPARE(m->formValues().value(QStringLiteral("headerType")).toString(), QStringLiteral("none"));
    }

    // Text without digits removes the value from the form rather than storing 0, and a required
    // field without a value counts as missing.
    void numberFieldWithoutDigitsHasNoValue() {
        auto m = newPage();
        fill(*m, QStringLiteral("socks"), {{"address", "127.0.0.1"}, {"port", "abc"}});
        QVERIFY(!m->formValues().contains(QStringLiteral("port")));
        QCOMPARE(m->missingRequiredFields(), QStringList{QStringLiteral("port")});
    }

    // ---- start-up ----

    void newModeStartsOnVmess() {
        ServerPageArguments a;
        a.initialTab = 0;
        ServerFormModel m(a, *f->store, nullptr);
        // The schema is null between construction and start-up, so code that reads the model must
        // allow for that.
        QVERIFY(!m.schema());
        m.initFromArguments();
        QCOMPARE(m.protocol(), QStringLiteral("vmess"));
        QVERIFY(m.schema());
        QCOMPARE(m.firstTab(), 0);
        QVERIFY(m.shareLinkController().text().isEmpty());
    }

    // The list's link is ss and the passed one trojan, with different addresses, so protocol and
    // address show which of the two was loaded. An empty address marks the row where nothing was
    // loaded and the form stays on vmess.
    void editModeStartUp_data() {
        QTest::addColumn<bool>("inList");
        QTest::addColumn<bool>("lookupThrows");
        QTest::addColumn<QString>("listLink");
        QTest::addColumn<QString>("passedLink");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("log");
        const QString trojan = kTrojan;
        const QString ss = QStringLiteral("ss://YWVzLTI1Ni1nY206cHc@127.0.0.5:8388#ss-link");
        QTest::newRow("the list's link wins") << true << false << ss << trojan << "ss"
                                              << "127.0.0.5"
                                              << "同步Provider节点数据: ";
        QTest::newRow("not in the list: the passed link") << false << false << ss << trojan << "trojan"
                                                          << "127.0.0.1"
                                                          << "未找到Provider数据，回退至传入参数";
        // The node is in the list here and still not used: the exception sends the model to the
        // passed link.
        QTest::newRow("lookup fails: the passed link") << true << true << ss << trojan << "trojan"
                                                       << "127.0.0.1"
                                                       << "同步数据异常，回退至传入参数";
        QTest::newRow("nothing to load") << false << false << ss << QString() << "vmess"
                                         << ""
                                         << "加载失败：无可用节点数据";
    }
    void editModeStartUp() {
        QFETCH(bool, inList);
        QFETCH(bool, lookupThrows);
        QFETCH(QString, listLink);
        QFETCH(QString, passedLink);
        QFETCH(QString, protocol);
        QFETCH(QString, address);
        QFETCH(QString, log);
        FixedServerList list;
        list.throwOnLookup = lookupThrows;
        if (inList)
            list.nodes.push_back(node(QStringLiteral("custom_1"), QStringLiteral("listed"), listLink));
        ServerPageArguments a;
        a.nodeId = QStringLiteral("custom_1");
        if (!passedLink.isEmpty())
            a.shareLink = passedLink;
        a.name = QStringLiteral("shown name");
        a.initialTab = 0;
        LogCapture capture;
        ServerFormModel m(a, *f->store, &list);
        m.initFromArguments();
        QCOMPARE(m.firstTab(), 1);
        QCOMPARE(m.protocol(), protocol);
        QVERIFY(logged(capture, log));
        if (address.isEmpty()) {
            QVERIFY(m.shareLinkController().text().isEmpty());
            return;
        }
        QCOMPARE(m.fieldController(QStringLiteral("address"))->text(), address);
        // The name the servers page passed wins over the link's own remark.
        QCOMPARE(m.fieldController(QStringLiteral("remark"))->text(), QStringLiteral("shown name"));
        // The name must reach both the controller, which is shown, and the values, which are
        // saved.
        QCOMPARE(m.formValues().value(QStringLiteral("remark")).toString(), QStringLiteral("shown name"));
    }

    // A link with an unknown scheme differs from no link: there the form falls back to vmess, here
    // it gets no schema and no controllers.
    void editModeWithUnknownSchemeShowsNothing() {
        ServerPageArguments a;
        a.nodeId = QStringLiteral("custom_1");
        a.shareLink = QStringLiteral("http://127.0.0.1/x");
        ServerFormModel m(a, *f->store, nullptr);
        m.initFromArguments();
        QVERIFY(!m.schema());
        QVERIFY(m.controllerNames().isEmpty());
    }

    // A link of a scheme without a form, or one that does not read, leaves the form as it was.
    void unreadableLinkKeepsTheForm_data() {
        QTest::addColumn<QString>("link");
        QTest::newRow("no schema") << "http://127.0.0.1/list";
        QTest::newRow("unreadable") << "trojan://";
    }
    void unreadableLinkKeepsTheForm() {
        QFETCH(QString, link);
        auto m = newPage();
        fill(*m, QStringLiteral("trojan"), {{"address", "127.0.0.3"}});
        m->fillFormFromShareLink(link);
        QCOMPARE(m->protocol(), QStringLiteral("trojan"));
        QCOMPARE(m->fieldController(QStringLiteral("address"))->text(), QStringLiteral("127.0.0.3"));
        QCOMPARE(m->formValues().value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.3"));
    }

    // ---- saving: what the page closes with ----

    void newServerPerProtocol_data() {
        // The row carries an index instead of the case, so ProtocolCase needs no registration as a
        // meta type. The row takes its name from the protocol.
        QTest::addColumn<int>("index");
        int i = 0;
        for (const ProtocolCase& c : protocolCases())
            QTest::newRow(c.protocol) << i++;
    }
    void newServerPerProtocol() {
        QFETCH(int, index);
        const ProtocolCase c = protocolCases()[std::size_t(index)];
        auto m = newPage();
        m->setProtocol(QString::fromUtf8(c.protocol));
        m->editField(QStringLiteral("address"), QStringLiteral("127.0.0.1"));
        m->editField(QStringLiteral("port"), QStringLiteral("1"));
        m->editField(QStringLiteral("remark"), QStringLiteral("r-") + QString::fromUtf8(c.protocol));
        for (const auto& [name, text] : c.fields)
            m->editField(QString::fromUtf8(name), text);
        QVERIFY2(m->missingRequiredFields().isEmpty(), qPrintable(m->missingRequiredFields().join(u',')));
        const PageOutcome out = await(m->saveForm());
        QVERIFY(out.toast);
        QCOMPARE(out.toast->kind, ToastKind::Success);
        QCOMPARE(out.toast->text, AppLocalizations::current().serverAdded());
        QVERIFY(out.closes());
        const auto added = addedServersOf(*out.closeWith);
        QVERIFY(added);
        const Json stored = f->stored();
        QCOMPARE(int(stored.size()), 1);
        QCOMPARE(int(added->records.size()), 1);
        COMPARE_JSON(added->records.front(), stored.back());
        QCOMPARE(str(stored.back(), "name"), QStringLiteral("r-") + QString::fromUtf8(c.protocol));
        QVERIFY(!m->isSaving());
    }

    // The second save meets the record of the first. It is refused, yet the page closes, with a
    // list that is present but empty, so a caller can tell this from a page closed without a
    // result.
    void duplicateFormClosesWithEmptyList() {
        auto m = newPage();
        fill(*m, QStringLiteral("trojan"), {{"address", "127.0.0.1"}, {"port", "1"}, {"password", "pw"}});
        QVERIFY(addedServersOf(*await(m->saveForm()).closeWith)->records.size() == 1);
        const PageOutcome again = await(m->saveForm());
        QCOMPARE(again.toast->text, AppLocalizations::current().nodeAlreadyExists());
        QCOMPARE(again.toast->kind, ToastKind::Refused);
        QVERIFY(addedServersOf(*again.closeWith)->records.empty());
        QCOMPARE(int(f->stored().size()), 1);
    }

    void missingFieldsRefusedWithoutSaving() {
        auto m = newPage();
        m->setProtocol(QStringLiteral("trojan"));
        // The refusal comes before saving begins, so savingChanged is not sent and the store is
        // not written: a list that was never written reads as null, not as an empty array.
        QSignalSpy saving(m.get(), &ServerFormModel::savingChanged);
        const PageOutcome out = await(m->saveForm());
        QCOMPARE(out.toast->text, AppLocalizations::current().inputServerInfo());
        QCOMPARE(out.toast->kind, ToastKind::Refused);
        QVERIFY(!out.closes());
        QCOMPARE(saving.count(), 0);
        QVERIFY(f->stored().is_null());
    }

    // The public key is required only under REALITY: under TLS it neither blocks nor reaches the link.
    void hiddenRequiredFieldNeitherBlocksNorIsWritten() {
        auto m = newPage();
        fill(*m, QStringLiteral("vless"),
             {{"address", "127.0.0.1"}, {"port", "1"}, {"id", qPrintable(kUuid)}});
        m->chooseValue(QStringLiteral("security"), QStringLiteral("reality"));
        // pbk appears here as soon as reality is chosen, since required fields are judged by the
        // current choices.
        QCOMPARE(m->missingRequiredFields(), QStringList{QStringLiteral("pbk")});
        m->editField(QStringLiteral("pbk"), QStringLiteral("stale-key"));
        m->chooseValue(QStringLiteral("security"), QStringLiteral("tls"));
        QVERIFY(m->missingRequiredFields().isEmpty());
        // The typed key is hidden under tls, so it is left out of the values to save; the link
        // below is checked for the parameter and for its text.
        QVERIFY(!m->valuesForSave().contains(QStringLiteral("pbk")));
        const PageOutcome out = await(m->saveForm());
        QCOMPARE(out.toast->kind, ToastKind::Success);
        const QString link = str(f->stored().back(), "shareLink");
        QVERIFY2(!link.contains(QStringLiteral("pbk=")), qPrintable(link));
        QVERIFY2(!link.contains(QStringLiteral("stale-key")), qPrintable(link));
        QVERIFY(link.contains(QStringLiteral("security=tls")));
    }

    // In an edit, a value the form hides stays as the link had it until the user changes the
    // choice that hides it; changing another field keeps it.
    void hiddenValuesFollowTheirChoice() {
        const QString link = QStringLiteral(
            "trojan://"
            "pw@127.0.0.1:1?type=quic&quicSecurity=aes-128-gcm&key=k&headerType=srtp&security=tls&sni=s");
        auto m = editPage(link);
        const QString headerType = QStringLiteral("headerType");
        QVERIFY(!m->isFieldVisible(*m->schema()->field(headerType)));
        // tls is already the value, so this choice changes nothing and must not count as the user
        // leaving it. The sni edit does not control headerType either, so srtp is kept.
        m->chooseValue(QStringLiteral("security"), QStringLiteral("tls"));
        m->editField(QStringLiteral("sni"), QStringLiteral("s2"));
        QCOMPARE(m->valuesForSave().value(headerType).toString(), QStringLiteral("srtp"));
        // Away and back: the choice was the user's, the hidden header goes.
        m->chooseValue(QStringLiteral("type"), QStringLiteral("grpc"));
        m->chooseValue(QStringLiteral("type"), QStringLiteral("quic"));
        QVERIFY(!m->valuesForSave().contains(headerType));
        QCOMPARE(await(m->saveForm()).toast->kind, ToastKind::Success);
        const QString saved = str(f->stored()[0], "shareLink");
        QVERIFY2(!saved.contains(QStringLiteral("headerType")), qPrintable(saved));
        // The trip to grpc and back removes headerType and leaves key, another QUIC parameter of
        // the link.
        QVERIFY2(saved.contains(QStringLiteral("key=k")), qPrintable(saved));
    }

    // A core configuration longer than one pasted piece of links is imported whole.
    void longCoreConfigurationIsImported() {
        Json config = {{"remarks", "big"},
                       {"inbounds", Json::array({{{"port", 10808}, {"protocol", "socks"}}})},
                       {"outbounds", Json::array({{{"tag", "proxy"}, {"protocol", "freedom"}}})},
                       {"routing", {{"rules", Json::array()}}}};
        // The rules only add length: they are appended until the compact text reaches three times
        // the size of one piece.
        for (int i = 0; config.dump().size() < std::size_t(3 * kPastedLinkLimit); ++i)
            config["routing"]["rules"].push_back(
                {{"type", "field"},
                 {"domain", Json::array({"domain:d" + std::to_string(i) + ".example"})},
                 {"outboundTag", "proxy"}});
        auto m = newPage(0);
        // dump(2) indents the text over many lines, so it grows further, and a split at line
        // breaks would cut the JSON apart. The whole counts as one server, named by remarks.
        m->shareLinkController().setText(QString::fromStdString(config.dump(2)));
        const PageOutcome out = await(m->importConfig());
        QCOMPARE(out.toast->text, AppLocalizations::current().serverAdded() + QStringLiteral(": 1"));
        QCOMPARE(int(f->stored().size()), 1);
        QCOMPARE(str(f->stored()[0], "name"), QStringLiteral("big"));
    }

    void secondPressWhileSavingDoesNothing() {
        auto m = newPage();
        fill(*m, QStringLiteral("trojan"), {{"address", "127.0.0.1"}, {"port", "1"}, {"password", "pw"}});
        // A QCoro task starts running when called, not when awaited, so isSaving() is true before
        // the first await.
        auto first = m->saveForm();
        QVERIFY(m->isSaving());
        // The second press returns an empty outcome: no toast and no closing. The first save goes
        // on undisturbed and stores one record.
        const PageOutcome second = await(m->saveForm());
        QVERIFY(!second.toast);
        QVERIFY(!second.closes());
        const PageOutcome out = await(std::move(first));
        QCOMPARE(out.toast->kind, ToastKind::Success);
        QCOMPARE(int(f->stored().size()), 1);
    }

    void pageGoneMidSaveShowsNothing() {
        auto m = newPage();
        fill(*m, QStringLiteral("trojan"), {{"address", "127.0.0.1"}, {"port", "1"}, {"password", "pw"}});
        auto saving = m->saveForm();
        // dispose() comes while the save is under way. The model itself lives on until the test
        // ends, so the coroutine can finish and see that its page is gone.
        m->dispose();
        const PageOutcome out = await(std::move(saving));
        QVERIFY(!out.toast);
        QVERIFY(!out.closes());
    }

    void editSavedClosesWithTrue() {
        int reloads = 0;
        // Counts the calls of the reload hook given to the page: a saved edit runs it once.
        auto m = editPage(kTrojan, [&reloads]() -> QCoro::Task<void> {
            ++reloads;
            co_return;
        });
        const QString id = *m->arguments().nodeId;
        m->editField(QStringLiteral("address"), QStringLiteral("127.0.0.7"));
        const PageOutcome out = await(m->saveForm());
        QCOMPARE(out.toast->text, AppLocalizations::current().saved());
        // An edit closes with true, where a new server closes with the list of added records.
        QCOMPARE(*out.closeWith, QVariant(true));
        QCOMPARE(reloads, 1);
        const Json stored = f->stored();
        QCOMPARE(int(stored.size()), 1);
        // Same count and same id: the edit replaces the record's link and does not add a second
        // record.
        QCOMPARE(str(stored[0], "id"), id);
        QVERIFY(str(stored[0], "shareLink").contains(QStringLiteral("127.0.0.7")));
    }

    // A failed edit keeps the page open for a correction; the store is unchanged.
    void editFailureKeepsThePageOpen_data() {
        QTest::addColumn<bool>("viaImport");
        QTest::addColumn<QString>("toast");
        QTest::newRow("form, node gone") << false << "操作失败: 该服务器已不存在";
        QTest::newRow("import, link refused") << true << "操作失败: 缺少地址";
    }
    void editFailureKeepsThePageOpen() {
        QFETCH(bool, viaImport);
        QFETCH(QString, toast);
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("zh"), QStringLiteral("CN"))));
        auto m = editPage(kTrojan);
        const Json before = f->stored();
        if (viaImport) {
            // The link has no address, which is the reason the toast names; the port 0 is not
            // reported.
            m->shareLinkController().setText(QStringLiteral("trojan://@:0"));
        } else {
            // The node was deleted meanwhile.
            QVERIFY(await(f->store->deleteCustomServer(*m->arguments().nodeId)));
        }
        const PageOutcome out = viaImport ? await(m->importConfig()) : await(m->saveForm());
        QCOMPARE(out.toast->kind, ToastKind::Failure);
        QCOMPARE(out.toast->text, toast);
        QVERIFY(!out.closes());
        QVERIFY(!m->isSaving());
        // In the other row the test itself deleted the record, so before no longer describes the
        // store.
        if (viaImport)
            COMPARE_JSON(f->stored(), before);
    }

    void importedLinksSummary() {
        LoopbackTargets kit;
        auto m = newPage(0);
        const QString stored = vlessLink(QStringLiteral("127.0.0.1"), 2, QStringLiteral("old"));
        QVERIFY(await(f->store->saveCustomServer(std::nullopt, stored)).success);
        // Six lines are pasted: three new links on ports 10 to 12, one already stored on port 2,
        // and two that are refused. The toast counts 3, 1 and 2, and names both reasons. Three new
        // records beside the stored one make 4.
        QStringList lines;
        for (int i = 0; i < 3; ++i)
            lines << vlessLink(QStringLiteral("127.0.0.1"), 10 + i, QStringLiteral("n") + QString::number(i));
        lines << stored << QStringLiteral("vless://not-a-uuid@127.0.0.1:5?security=tls")
              << QStringLiteral("trojan://@127.0.0.1:0");
        m->shareLinkController().setText(lines.join(u'\n'));
        const PageOutcome out = await(m->importConfig());
        const auto& t = AppLocalizations::current();
        QCOMPARE(out.toast->kind, ToastKind::Success);
        QCOMPARE(out.toast->text, t.serverAdded() + QStringLiteral(": 3\n") + t.duplicate() +
                                      QStringLiteral(": 1\n") + t.failed() + QStringLiteral(": 2 (") +
                                      t.refusalInvalidUuid() + QStringLiteral(", ") + t.refusalPortRange() +
                                      QLatin1Char(')'));
        const auto added = addedServersOf(*out.closeWith);
        QCOMPARE(int(added->records.size()), 3);
        QCOMPARE(int(f->stored().size()), 4);
    }

    // A refusal names the reason the code knows, in the interface language, never a raw message.
    void refusalsNameTheirReason_data() {
        // The expected toasts are written with translation keys, which the test replaces with
        // German texts. The form row does not use its link: the port is typed in instead.
        QTest::addColumn<QString>("via");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("toast");
        const QString port =
            QStringLiteral("vless://%1@127.0.0.1:99999?type=tcp&security=tls&sni=s").arg(kUuid);
        const QString uuid = QStringLiteral("vless://not-a-uuid@127.0.0.1:5?security=tls");
        QTest::newRow("form, port out of range") << "form" << port << "operationFailed: refusalPortRange";
        QTest::newRow("paste, port out of range")
            << "paste" << port << "operationFailed\nfailed: 1 (refusalPortRange)";
        QTest::newRow("paste, bad user id")
            << "paste" << uuid << "operationFailed\nfailed: 1 (refusalInvalidUuid)";
        QTest::newRow("edit import, port out of range")
            << "edit" << port << "operationFailed: refusalPortRange";
    }
    void refusalsNameTheirReason() {
        QFETCH(QString, via);
        QFETCH(QString, link);
        QFETCH(QString, toast);
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("de"), QStringLiteral("DE"))));
        const auto& t = AppLocalizations::current();
        QString expected = toast;
        // replace() is case-sensitive by default, so the key "failed" does not match inside
        // "operationFailed".
        for (const char* key : {"operationFailed", "failed", "refusalPortRange", "refusalInvalidUuid"})
            expected.replace(QString::fromLatin1(key), t.translate(QString::fromLatin1(key)));
        std::unique_ptr<ServerFormModel> m;
        if (via == QLatin1String("form")) {
            // The user types the port into a form filled from a good link.
            m = newPage();
            m->fillFormFromShareLink(kTrojan);
            m->editField(QStringLiteral("port"), QStringLiteral("99999"));
        } else if (via == QLatin1String("paste")) {
            m = newPage(0);
            m->shareLinkController().setText(link);
        } else {
            m = editPage(kTrojan);
            m->shareLinkController().setText(link);
        }
        const Json before = f->stored();
        const PageOutcome out =
            via == QLatin1String("form") ? await(m->saveForm()) : await(m->importConfig());
        QVERIFY(out.toast);
        QCOMPARE(out.toast->text, expected);
        QVERIFY(out.toast->kind != ToastKind::Success);
        COMPARE_JSON(f->stored(), before);
    }

    // Every pasted link is either stored or named in the toast as failed or left out. However many
    // pieces the text takes, the list is written once: rewriting the growing list for each piece
    // made a long paste slower with every piece. A link that comes again in a later piece is one more
    // record, as it is within one piece: only what was stored before the paste is a duplicate.
    void pastedLinksAreAllCounted_data() {
        // The 200 KB row has 400 links with 400 filler characters each, plus one over the limit:
        // 400 are added and 1 is left out.
        QTest::addColumn<int>("links");
        QTest::addColumn<int>("padding");
        QTest::addColumn<int>("leftOut");
        QTest::addColumn<int>("unknown");      // lines of kinds no reader knows, among the links
        QTest::addColumn<bool>("repeatFirst"); // the first link once more at the end
        QTest::newRow("100 links") << 100 << 0 << 0 << 0 << false;
        QTest::newRow("1000 links") << 1000 << 0 << 0 << 0 << false;
        // About 200 KB: long links, and one line longer than any piece.
        QTest::newRow("200 KB text") << 400 << 400 << 1 << 0 << false;
        QTest::newRow("unknown kinds") << 100 << 0 << 0 << 16 << false;
        QTest::newRow("first link again in the last piece") << 300 << 0 << 0 << 0 << true;
    }
    void pastedLinksAreAllCounted() {
        QFETCH(int, links);
        QFETCH(int, padding);
        QFETCH(int, leftOut);
        QFETCH(int, unknown);
        QFETCH(bool, repeatFirst);
        LoopbackTargets kit;
        const Endpoint refused = kit.refused();
        QStringList lines;
        // The links made from this differ only in the name after '#'; address, port and path are
        // the same. The expected count therefore holds only if that is enough for a record of its
        // own.
        const QString padded = vlessLink(refused.host, refused.port) + QStringLiteral("&path=");
        const QStringList kinds{QStringLiteral("ssr://"), QStringLiteral("tuic://"),
                                QStringLiteral("http://")};
        for (int i = 0; i < links; ++i) {
            lines << padded + QString(padding, u'p') + QStringLiteral("#n") + QString::number(i);
            if (i < unknown)
                lines << kinds[i % kinds.size()] + QStringLiteral("u%1@h.example:443").arg(i);
        }
        // The path alone is as long as a whole piece, so this line fits into none.
        if (leftOut > 0)
            lines << padded + QString(kPastedLinkLimit, u'p') + QStringLiteral("#long");
        if (repeatFirst)
            lines << lines.first();
        const QString text = lines.join(u'\n');
        // The test means something only if the text needs more than one piece; a larger limit
        // would stop it here.
        QVERIFY(text.size() > kPastedLinkLimit);
        auto m = newPage(0);
        m->shareLinkController().setText(text);
        QSignalSpy changes(f->prefs.get(), &PreferencesStore::changed);
        const PageOutcome out = await(m->importConfig());
        const auto& t = AppLocalizations::current();
        const int made = links + (repeatFirst ? 1 : 0);
        // The parts come in a fixed order, one per line: added, failed, left out. A failed or
        // left-out count of zero has no line.
        QString expected = t.serverAdded() + QStringLiteral(": ") + QString::number(made);
        if (unknown > 0)
            expected += QLatin1Char('\n') + t.failed() + QStringLiteral(": ") + QString::number(unknown) +
                        QStringLiteral(" (") + t.refusalUnknownScheme() + QLatin1Char(')');
        if (leftOut > 0)
            expected += QLatin1Char('\n') + t.importLeftOut() + QStringLiteral(": ") +
                        QString::number(leftOut) + QStringLiteral(" (") + t.refusalTooLong() +
                        QLatin1Char(')');
        QCOMPARE(out.toast->text, expected);
        QCOMPARE(int(f->stored().size()), made);
        QCOMPARE(int(addedServersOf(*out.closeWith)->records.size()), made);
        // The signal's first argument is the key of the changed preference; changes to other keys
        // do not count as writes of the server list.
        int writes = 0;
        for (const QList<QVariant>& change : changes)
            writes += change.at(0).toString() == f->key() ? 1 : 0;
        QCOMPARE(writes, 1);
    }

    // Spaces alone are text, so the import runs, finds nothing and closes with an empty list.
    // Empty text gets a hint, starts no saving and leaves the page open. When the one pasted link
    // is already stored, the page also closes with an empty list.
    void importThatAddsNothing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("storedFirst");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("closes");
        const QString link = vlessLink(QStringLiteral("127.0.0.1"), 3, QStringLiteral("a"));
        QTest::newRow("only spaces") << "   \n  " << false << "operationFailed" << int(ToastKind::Refused)
                                     << true;
        QTest::newRow("all stored") << link << true << "allNodesExist" << int(ToastKind::Refused) << true;
        QTest::newRow("empty") << "" << false << "pasteServerConfig" << int(ToastKind::Plain) << false;
    }
    void importThatAddsNothing() {
        QFETCH(QString, text);
        QFETCH(bool, storedFirst);
        QFETCH(QString, toast);
        QFETCH(int, kind);
        QFETCH(bool, closes);
        if (storedFirst)
            QVERIFY(await(f->store->saveCustomServer(std::nullopt, text)).success);
        const Json before = f->stored();
        auto m = newPage(0);
        m->shareLinkController().setText(text);
        QSignalSpy saving(m.get(), &ServerFormModel::savingChanged);
        const PageOutcome out = await(m->importConfig());
        QCOMPARE(out.toast->text, AppLocalizations::current().translate(toast));
        QCOMPARE(int(out.toast->kind), kind);
        QCOMPARE(out.closes(), closes);
        if (closes)
            QVERIFY(addedServersOf(*out.closeWith)->records.empty());
        else
            QCOMPARE(saving.count(), 0);
        COMPARE_JSON(f->stored(), before);
    }

    // Both the link text and a field are changed, and the copy is still the link the page was
    // opened with.
    void copyGivesTheOpeningLink() {
        auto m = editPage(kTrojan);
        m->shareLinkController().setText(QStringLiteral("vless://changed"));
        m->editField(QStringLiteral("address"), QStringLiteral("127.0.0.8"));
        QCOMPARE(m->copyableShareLink(), kTrojan);
        const PageOutcome out = m->shareLinkCopied();
        QCOMPARE(out.toast->durationMs, 2000);
        QCOMPARE(out.toast->kind, ToastKind::Success);
    }

    void pasteReplacesTheLinkOnly() {
        auto m = newPage(0);
        m->editRemark(QStringLiteral("keep"));
        m->shareLinkController().setText(QStringLiteral("old"));
        // nullopt stands for having no text to paste and leaves the link alone. A paste replaces
        // the link and does not touch the remark.
        m->pasteText(std::nullopt);
        QCOMPARE(m->shareLinkController().text(), QStringLiteral("old"));
        m->pasteText(QStringLiteral("trojan://x@127.0.0.1:1"));
        QCOMPARE(m->shareLinkController().text(), QStringLiteral("trojan://x@127.0.0.1:1"));
        QCOMPARE(m->remarkController().text(), QStringLiteral("keep"));
    }

    void remarkHoldsTwentyCharacters() {
        auto m = newPage(0);
        // 26 letters go in and the first 20, a to t, stay: a longer remark is cut, not refused.
        m->editRemark(QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
        QCOMPARE(m->remarkController().text(), QStringLiteral("abcdefghijklmnopqrst"));
    }

    // No log line carries a password, whole or cut: form dumps mask password fields and secret
    // keys, links go through the shared redaction.
    void logsCarryNoSecrets() {
        // Capturing starts before the page opens, so start-up and the later steps are covered. The
        // checks that certain lines were logged matter as much as the ones for secrets: without
        // those lines, an absent password would prove nothing.
        LogCapture capture;
        auto m = editPage(kTrojan);
        // An empty address makes the save fail its check for required fields, which writes the
        // dump; with the address back, the next save goes on to build a link.
        m->editField(QStringLiteral("address"), QString());
        await(m->saveForm()); // refused: dumps the values
        QVERIFY(logged(capture, QStringLiteral("当前formValues: ")));
        m->editField(QStringLiteral("address"), QStringLiteral("127.0.0.1"));
        await(m->saveForm());
        m->setProtocol(QStringLiteral("vless")); // refused in edit mode
        QVERIFY(logged(capture, QStringLiteral("链接生成成功: ")));
        m->shareLinkCopied();
        QVERIFY(logged(capture, QStringLiteral("分享链接已复制: ")));
        const QString leak = anyLogHolding(capture, QStringLiteral("s3cretpass"));
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
        // The shorter text also catches a password that was cut before it was logged.
        QVERIFY(!logged(capture, QStringLiteral("s3cret")));

        // No address is given, so this save and the two below are refused and dump the values
        // typed so far. Each fill changes the protocol and tests a field that is secret there.
        auto v = newPage();
        fill(*v, QStringLiteral("wireguard"),
             {{"secretKey", qPrintable(kWgKey)}, {"preSharedKey", "psk-value-1"}});
        await(v->saveForm());
        QVERIFY(!logged(capture, kWgKey));
        QVERIFY(!logged(capture, QStringLiteral("psk-value-1")));
        fill(*v, QStringLiteral("vless"), {{"id", qPrintable(kUuid)}});
        await(v->saveForm());
        QVERIFY(!logged(capture, kUuid));
        // The obfuscation password is a password field of its own: masked in the dump as well.
        fill(*v, QStringLiteral("hysteria2"), {{"obfsPassword", "obfs-secret-9"}});
        await(v->saveForm());
        // The field must be in the dump with its value masked; leaving it out would fail here.
        QVERIFY(logged(capture, QStringLiteral("\"obfsPassword\":\"***\"")));
        QVERIFY(!logged(capture, QStringLiteral("obfs-secret-9")));
    }
};

// Runs under a QCoreApplication, so no display is needed; the moc file is included because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestServerFormModel)
#include "tst_server_form_model.moc"
