// A node's configuration written as text from the template written out once, compared byte for byte
// with the configuration placed into a copy of the template tree and written out whole.
#include "link_table.h"
#include "nodes/batch_import.h"
#include "nodes/node_config.h"
#include "nodes/node_errors.h"
#include "nodes/server_node.h"
#include "nodes/share_link_url.h"
#include "support/await.h"

#include <QTest>

using namespace tarnix;
using Json = nlohmann::ordered_json;

namespace {

const QString kUuid = QStringLiteral("9b1f4c2a-6e3d-4a8b-b5c7-1d2e3f4a5b6c");

QString base64(const QByteArray& text) {
    return QString::fromLatin1(text.toBase64());
}

QString vmess(const QByteArray& fields) {
    return QStringLiteral("vmess://") + base64(R"({"v":"2","add":"vm.example","port":"443","id":")" +
                                               kUuid.toLatin1() + "\"," + fields + '}');
}

// The configuration as the tree gives it: a copy of the template with the outbound placed in it.
QByteArray treeText(const Json& configTemplate, const ShareLinkUrl& link) {
    Json configuration = configTemplate;
    placeNodeOutbound(configuration, link);
    return QByteArray::fromStdString(configuration.dump());
}

// The list as the JSON library itself writes it out, as the store keeps it.
QString libraryText(const std::vector<Json>& list) {
    return QString::fromStdString(Json(list).dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

class NodeConfigTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void textAsTree_data();
    void textAsTree();
    void storedListAsTree_data();
    void storedListAsTree();
    void templateShapes_data();
    void templateShapes();
    void templateWithoutOutbounds_data();
    void templateWithoutOutbounds();
};

// Every kind of link over every transport and security it can carry, with the values that writing
// out has to escape.
void NodeConfigTest::textAsTree_data() {
    QTest::addColumn<QString>("link");
    testkit::addLinkOfEveryKindRows();
}

void NodeConfigTest::textAsTree() {
    QFETCH(QString, link);
    const Json configTemplate = testkit::await(loadConfigTemplate());
    const NodeConfigWriter writer(configTemplate);
    const auto parsed = parseShareLink(link);
    QCOMPARE(QByteArray::fromStdString(writer.write(*parsed)), treeText(configTemplate, *parsed));
}

void NodeConfigTest::storedListAsTree_data() {
    textAsTree_data();
}

// The store's text of an import: records already stored, then the link's records with their
// configurations written from the template, is the text of the same list with each configuration
// placed into a copy of the template tree. The names hold what could be taken for the record's own
// "v2rayConfig", and the keys after it must stay where they are.
void NodeConfigTest::storedListAsTree() {
    QFETCH(QString, link);
    const Json configTemplate = testkit::await(loadConfigTemplate());
    const NodeConfigWriter writer(configTemplate);
    const auto parsed = parseShareLink(link);
    const std::vector<Json> stored{
        Json{{"id", "custom_1"}, {"name", "kept"}, {"v2rayConfig", Json{{"outbounds", Json::array()}}}}};
    std::vector<PendingConfigRecord> appended;
    std::vector<Json> placed = stored;
    for (const QString& name : {QStringLiteral("vless01"), QStringLiteral(R"(,"v2rayConfig":null)"),
                                QStringLiteral(R"({"v2rayConfig":null} 节点 "\)")}) {
        LinkRecordFields fields;
        fields.id = QStringLiteral("custom_import_1_") + QString::number(appended.size());
        fields.name = name;
        fields.protocol = link.left(link.indexOf(QLatin1String("://"))).toLower();
        fields.shareLink = link;
        fields.ip = parsed->address();
        fields.port = int(parsed->port());
        fields.ping = 999;
        fields.addedTime = QStringLiteral("2026-03-01T10:20:30.400");
        fields.remark = parsed->remark();
        appended.push_back({linkRecord(fields, Json()), prunedOutbound(*parsed)});
        Json configuration = configTemplate;
        placeNodeOutbound(configuration, *parsed);
        placed.push_back(linkRecord(fields, std::move(configuration)));
    }
    QCOMPARE(QString::fromStdString(encodeRecordList(stored, appended, &writer)), libraryText(placed));
    // With nothing stored before, and with nothing to append.
    QCOMPARE(QString::fromStdString(encodeRecordList({}, appended, &writer)),
             libraryText(std::vector<Json>(placed.begin() + 1, placed.end())));
    QCOMPARE(encodeJsonList(stored), libraryText(stored));
}

// Templates whose proxy outbound stands anywhere, or is missing, and whose own text holds what
// writing out must keep apart from the node's outbound.
void NodeConfigTest::templateShapes_data() {
    QTest::addColumn<QString>("configTemplate");
    QTest::newRow("proxy first") << R"({"log":{},"outbounds":[{"tag":"proxy"},{"tag":"direct"}],"z":1})";
    QTest::newRow("proxy in the middle, a second one after")
        << R"({"outbounds":[{"tag":"direct"},{"tag":"proxy","protocol":"vless"},{"tag":"block"},)"
           R"({"tag":"proxy","protocol":"second"}],"routing":{"rules":[]}})";
    QTest::newRow("proxy last") << R"({"outbounds":[{"tag":"direct"},{"tag":"proxy"}]})";
    QTest::newRow("no proxy") << R"({"outbounds":[{"tag":"direct"},"text",{"tag":"block"}]})";
    QTest::newRow("proxy tag not an object") << R"({"outbounds":["proxy",{"tag":"direct"}]})";
    QTest::newRow("empty outbounds") << R"({"a":[],"outbounds":[]})";
    QTest::newRow("outbounds first key") << R"({"outbounds":[{"tag":"proxy"}],"inbounds":[]})";
    QTest::newRow("template holds the marker's text")
        << R"({"note":"tarnix node outbound 0","q":"\"tarnix node outbound 1",)"
           R"("outbounds":[{"tag":"proxy","x":"tarnix node outbound 2"}]})";
    QTest::newRow("unicode and escapes in the template")
        << R"({"dns":{"hosts":{"节点.example":"1.2.3.4"}},"s":"a\"b\\c\u0001🚀",)"
           R"("outbounds":[{"tag":"direct"},{"tag":"proxy"}]})";
}

void NodeConfigTest::templateShapes() {
    QFETCH(QString, configTemplate);
    const Json parsed = Json::parse(configTemplate.toStdString());
    const NodeConfigWriter writer(parsed);
    for (const QString& text :
         {QStringLiteral("socks://127.0.0.1:1080#s"), vmess(R"("net":"ws","tls":"tls")"),
          QStringLiteral("hy2://pw@hy.example:443?mport=1-2")}) {
        const auto link = parseShareLink(text);
        QCOMPARE(QByteArray::fromStdString(writer.write(*link)), treeText(parsed, *link));
    }
}

void NodeConfigTest::templateWithoutOutbounds_data() {
    QTest::addColumn<QString>("configTemplate");
    QTest::newRow("absent") << R"({"log":{}})";
    QTest::newRow("null") << R"({"outbounds":null})";
    QTest::newRow("a map") << R"({"outbounds":{"tag":"proxy"}})";
    QTest::newRow("a text") << R"({"outbounds":"proxy"})";
    QTest::newRow("not a map") << R"([{"outbounds":[]}])";
}

// Refused as placing an outbound into it is.
void NodeConfigTest::templateWithoutOutbounds() {
    QFETCH(QString, configTemplate);
    const Json parsed = Json::parse(configTemplate.toStdString());
    const auto link = parseShareLink(QStringLiteral("socks://127.0.0.1:1080#s"));
    Json placed = parsed;
    QVERIFY_THROWS_EXCEPTION(TypeError, placeNodeOutbound(placed, *link));
    QVERIFY_THROWS_EXCEPTION(TypeError, NodeConfigWriter{parsed});
}

QTEST_GUILESS_MAIN(NodeConfigTest)
#include "tst_node_config.moc"
