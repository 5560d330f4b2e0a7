/*
 * Checks the form definitions that protocolFieldDefinitions() answers for a protocol name, and the
 * helpers around them. Some tests walk a whole schema and hold its fields to general rules, while
 * others pin particular lists, masks and conditions. Label and hint ids go through fieldLabelKey()
 * and fieldHintKey() and are then looked up in the translation file of the source tree, so these
 * tests read from TARNIX_SOURCE_DIR while they run. Visibility is tested by handing a partial set
 * of form values to isFieldVisible(), where a missing key counts as an absent value and not as the
 * field's default.
 */
#include "core/app_logger.h"
#include "form_test_values.h"
#include "nodes/form_schema.h"
#include "nodes/node_errors.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// Drives both protocols() and the rows of invariants(), so a protocol left out here has its fields
// checked by neither. Aliases such as "hy2" stay out, because they answer an object that is
// already in the list.
const QStringList kProtocols = {
    QStringLiteral("hysteria2"), QStringLiteral("wireguard"), QStringLiteral("socks"), QStringLiteral("ss"),
    QStringLiteral("trojan"),    QStringLiteral("vless"),     QStringLiteral("vmess")};

// Labels the form shows as written, not through a translation.
const QSet<QString> kLabelsAsWritten = {QStringLiteral("v2ray-plugin"), QStringLiteral("Plugin Mode"),
                                        QStringLiteral("Host"),         QStringLiteral("Path"),
                                        QStringLiteral("extra"),        QStringLiteral("authority"),
                                        QStringLiteral("mldsa65Verify")};

// Collects the "key" member of each entry in the translation file. A file that cannot be opened
// gives an empty set instead of an error, so callers must notice that themselves; invariants()
// does so with its size check.
QSet<QString> translationKeys() {
    QFile file(QStringLiteral(TARNIX_SOURCE_DIR "/assets/i18n/keys.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QSet<QString> keys;
    // array() returns its own shared copy of the data, so the loop may outlive the temporary
    // document. Text that does not parse gives an empty array and no turns of the loop.
    for (const QJsonValue& entry : QJsonDocument::fromJson(file.readAll()).array())
        keys.insert(entry.toObject().value(QStringLiteral("key")).toString());
    return keys;
}

} // namespace

// QtTest runs the private slots as test functions. A slot ending in _data is not a test of its
// own: it fills the rows for the slot of the same name without the suffix, so the two must be
// renamed together, and the column names must match those given to QFETCH.
class TestFormSchema : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void protocols() {
        for (const QString& p : kProtocols)
            QVERIFY2(!protocolFieldDefinitions(p).sections().empty(), qPrintable(p));
        // Addresses are compared, not contents: the alias must lead to the very same schema, and
        // an equal copy would fail.
        QCOMPARE(&protocolFieldDefinitions(QStringLiteral("hy2")),
                 &protocolFieldDefinitions(QStringLiteral("hysteria2")));
        // Built once: a later request answers the same object.
        QCOMPARE(&protocolFieldDefinitions(QStringLiteral("vless")),
                 &protocolFieldDefinitions(QStringLiteral("vless")));
    }

    // The rows fix how strict the lookup is: it neither folds case nor trims blanks, and
    // "shadowsocks" is no alias for "ss".
    void refused_data() {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("upper case") << "VMESS";
        QTest::newRow("long name") << "shadowsocks";
        QTest::newRow("empty") << "";
        QTest::newRow("blank around") << " vless";
        QTest::newRow("http") << "http";
    }
    void refused() {
        QFETCH(QString, protocol);
        try {
            // If the call returns normally, QFAIL ends the row as failed. An exception of another
            // type is not caught here and fails the test as well.
            protocolFieldDefinitions(protocol);
            QFAIL("must be refused");
        } catch (const ArgumentError& e) {
            // The name is repeated exactly as given. For the row " vless" the message therefore
            // has two blanks after the colon, one from the prefix and one from the name.
            QCOMPARE(e.message(), QStringLiteral("Unsupported protocol: ") + protocol);
        }
    }

    // Rules every schema keeps, checked field by field rather than as a snapshot of the tables.
    void invariants_data() {
        QTest::addColumn<QString>("protocol");
        for (const QString& p : kProtocols)
            QTest::newRow(qPrintable(p)) << p;
    }
    void invariants() {
        QFETCH(QString, protocol);
        // Static, so the file is read and parsed once and the set is shared by the rows of all
        // protocols.
        static const QSet<QString> translated = translationKeys();
        // A floor, not an exact count: new translations do not break it, but a missing or
        // unparsable file does, before it can show up as a long run of label failures.
        QVERIFY(translated.size() > 500);
        const FormSchema& schema = protocolFieldDefinitions(protocol);
        const QStringList fieldKeys = schema.fieldKeys();
        // The set drops repeats, so equal sizes mean that no key occurs twice, not even in two
        // different sections. Twelve keys with one repeated would give 11 against 12.
        QCOMPARE(QSet<QString>(fieldKeys.begin(), fieldKeys.end()).size(), fieldKeys.size());
        QCOMPARE(schema.sections().front().key, QStringLiteral("basic"));
        // mid() on a shorter list returns what there is, so a schema with fewer than two fields
        // fails the comparison instead of being read past its end.
        QCOMPARE(fieldKeys.mid(0, 2), QStringList({QStringLiteral("address"), QStringLiteral("port")}));
        for (const FormSection& section : schema.sections()) {
            for (const auto& [key, spec] : section.fields) {
                const QString where = protocol + u'.' + key;
                // The optional itself is tested before effectiveType() is asked, so a field whose
                // type was left unset fails here even if effectiveType() has an answer for it.
                QVERIFY2(spec.type.has_value(), qPrintable(where));
                const FormFieldType type = spec.effectiveType();
                const QVariant& def = spec.defaultValue;
                // A choice field needs a default that is valid in its general list and in each
                // list that depends on another field, so switching that other field cannot strand
                // the default. For the header types, "none" is the one text that the tcp and kcp
                // lists share.
                if (type == FormFieldType::Select) {
                    QVERIFY2(!spec.options.isEmpty(), qPrintable(where));
                    QVERIFY2(def.isValid(), qPrintable(where));
                    QVERIFY2(spec.options.contains(def.toString()), qPrintable(where));
                    for (const auto& [value, items] : spec.optionsByValue)
                        QVERIFY2(items.contains(def.toString()), qPrintable(where + u'/' + value));
                } else {
                    // Choices on a field of another type are refused, including lists that depend
                    // on another field's value.
                    QVERIFY2(spec.options.isEmpty() && spec.optionsByValue.empty(), qPrintable(where));
                }
                if (def.isValid()) {
                    // The stored type must match exactly, not merely convert. A Number default
                    // built from a plain int such as 443 has type Int and fails, while 443 as a
                    // qlonglong passes. Types other than Number and Switch, Select included, carry
                    // text.
                    const int expected = type == FormFieldType::Number   ? QMetaType::LongLong
                                         : type == FormFieldType::Switch ? QMetaType::Bool
                                                                         : QMetaType::QString;
                    QVERIFY2(def.typeId() == expected, qPrintable(where));
                }
                // A condition must name a different field of the same schema. A misspelt name
                // would find no value in the form and quietly decide the visibility on an absent
                // value.
                for (const auto& [other, condition] : spec.showWhen) {
                    Q_UNUSED(condition);
                    QVERIFY2(other != key && fieldKeys.contains(other), qPrintable(where + u'>' + other));
                }
                QVERIFY2(spec.label.has_value(), qPrintable(where));
                const QString labelKey = fieldLabelKey(*spec.label);
                // An empty key means that the label is not a known id. It then has to be listed in
                // kLabelsAsWritten, which is how a mistyped id is caught instead of being shown
                // raw.
                if (labelKey.isEmpty())
                    QVERIFY2(kLabelsAsWritten.contains(*spec.label), qPrintable(where + u' ' + *spec.label));
                else
                    QVERIFY2(translated.contains(labelKey), qPrintable(where + u' ' + labelKey));
                // Hints are held to a looser rule than labels, since they may be free text.
                // "1-65535" gives an empty key and passes, whereas an unknown id ending in "Hint"
                // fails.
                if (spec.hint) {
                    const QString hintKey = fieldHintKey(*spec.hint);
                    // A hint that reads like an id must be one; any other is shown as written.
                    if (spec.hint->endsWith(QLatin1String("Hint")))
                        QVERIFY2(!hintKey.isEmpty(), qPrintable(where));
                    if (!hintKey.isEmpty())
                        QVERIFY2(translated.contains(hintKey), qPrintable(where + u' ' + hintKey));
                }
            }
        }
    }

    // Every label id the page translates, in each of its spellings, names a translation key.
    void labelIdsAreKeys() {
        static const QSet<QString> translated = translationKeys();
        // The adjacent literals are joined before keys() sees them, so each piece but the last has
        // to end in a blank. Without it "protocol" and "host" would run together into one id.
        const QStringList ids = keys(
            "address port password username UUID uuid method encryption network security remark protocol "
            "host "
            "path headerType flow fingerprint SNI sni ALPN alpn allowInsecure insecure mode serviceName "
            "publicKey "
            "shortId spiderX key seed quicSecurity TLS tls useV2rayPlugin usePlugin pluginMode mux secretKey "
            "preSharedKey localAddress mtu reserved obfsPassword pinSHA256 portHopping hopInterval "
            "portHoppingInterval downloadBandwidth bandwidthDown uploadBandwidth bandwidthUp");
        for (const QString& id : ids)
            QVERIFY2(translated.contains(fieldLabelKey(id)), qPrintable(id));
        // Some labels are also written as words with blanks, and these spellings have to reach a
        // translation key too.
        for (const char* spaced : {"Private Key", "Public Key", "Pre-shared Key", "Local Address", "MTU",
                                   "Reserved", "Obfs Password"})
            QVERIFY2(translated.contains(fieldLabelKey(QString::fromUtf8(spaced))), spaced);
        // Case matters: "host" and "address" are ids in the list above, but their capitalised
        // forms give an empty key.
        QCOMPARE(fieldLabelKey(QStringLiteral("Host")), QString());
        QCOMPARE(fieldLabelKey(QStringLiteral("Address")), QString());
        for (const char* hint :
             {"remarkHint", "passwordHint", "usernameHint", "quicKeyHint", "grpcServiceNameHint", "seedHint",
              "publicKeyHint", "shortIdHint", "muxHint"})
            QVERIFY2(translated.contains(fieldHintKey(QString::fromUtf8(hint))), hint);
        QCOMPARE(fieldHintKey(QStringLiteral("1-65535")), QString());
    }

    // Pins the sizes of the shared lists, so adding or dropping an option means changing the
    // number here. The later checks compare whole lists, order included, to show that the fields
    // offer these shared lists.
    void optionLists() {
        QCOMPARE(shadowsocksMethods().size(), 32);
        QCOMPARE(fingerprintOptions().size(), 11);
        QCOMPARE(networkOptions().size(), 9);
        const auto& ss = protocolFieldDefinitions(QStringLiteral("ss"));
        QCOMPARE(ss.field(QStringLiteral("method"))->defaultValue.toString(), QStringLiteral("aes-256-gcm"));
        QCOMPARE(ss.field(QStringLiteral("method"))->options, shadowsocksMethods());
        const auto& vless = protocolFieldDefinitions(QStringLiteral("vless"));
        // The expected list is derived from networkOptions() by taking out "splithttp", so vless
        // has to follow later changes to the shared list. Trojan and vmess are compared with the
        // full list; vmess keeps it under "net" instead of "type".
        QStringList vlessNetworks = networkOptions();
        vlessNetworks.removeAll(QStringLiteral("splithttp"));
        QCOMPARE(vless.field(QStringLiteral("type"))->options, vlessNetworks);
        QCOMPARE(protocolFieldDefinitions(QStringLiteral("trojan")).field(QStringLiteral("type"))->options,
                 networkOptions());
        QCOMPARE(protocolFieldDefinitions(QStringLiteral("vmess")).field(QStringLiteral("net"))->options,
                 networkOptions());
        QCOMPARE(vless.field(QStringLiteral("fp"))->options, fingerprintOptions());
        // field() answers a null pointer for a key that the schema lacks.
        QVERIFY(!protocolFieldDefinitions(QStringLiteral("vmess")).field(QStringLiteral("pbk")));
    }

    // The WireGuard keys are secrets: masked like a password; nothing else about them changes.
    void wireGuardKeysMasked() {
        const auto& wg = protocolFieldDefinitions(QStringLiteral("wireguard"));
        for (const char* key : {"secretKey", "preSharedKey"})
            QCOMPARE(wg.field(QString::fromUtf8(key))->effectiveType(), FormFieldType::Password);
        QVERIFY(wg.field(QStringLiteral("secretKey"))->isRequired());
        QVERIFY(!wg.field(QStringLiteral("preSharedKey"))->isRequired());
        QCOMPARE(wg.field(QStringLiteral("publicKey"))->effectiveType(), FormFieldType::Text);
    }

    // mKCP has its own header types; "http" is a TCP header only (the core refuses it for kcp).
    void headerTypesByTransport_data() {
        // The word "type" has two roles across these rows. For trojan and vless it holds the
        // transport and the header type sits in "headerType"; for vmess it is the header type
        // itself, and the transport sits in "net".
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("transportKey");
        QTest::newRow("trojan") << "trojan"
                                << "headerType"
                                << "type";
        QTest::newRow("vless") << "vless"
                               << "headerType"
                               << "type";
        QTest::newRow("vmess") << "vmess"
                               << "type"
                               << "net";
    }
    void headerTypesByTransport() {
        QFETCH(QString, protocol);
        QFETCH(QString, field);
        QFETCH(QString, transportKey);
        const FormFieldSpec* spec = protocolFieldDefinitions(protocol).field(field);
        QVERIFY(spec);
        QCOMPARE(spec->optionsFor({{transportKey, QStringLiteral("tcp")}}),
                 QStringList({QStringLiteral("none"), QStringLiteral("http")}));
        QCOMPARE(spec->optionsFor({{transportKey, QStringLiteral("kcp")}}),
                 keys("none srtp utp wechat-video dtls wireguard"));
        // With no transport in the form the choices fall back to the same two as for tcp.
        QCOMPARE(spec->optionsFor({}), QStringList({QStringLiteral("none"), QStringLiteral("http")}));
    }

    // Each row gives a few form values and two samples of keys, which need not cover the whole
    // schema. No defaults are filled in: "trojan no type" hides headerType, even though
    // optionsFor() still answers choices when the transport is missing.
    void visibility_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<FormValues>("form");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("hidden");
        // Lets a row hold portHopping as present but empty, apart from the row where the key is
        // absent. Both must hide the interval.
        const QString empty;
        QTest::newRow("trojan grpc")
            << "trojan" << values({{"type", QStringLiteral("grpc")}})
            << keys("serviceName grpcMode authority address type security")
            << keys("path host headerType seed quicSecurity key xhttpMode xhttpExtra");
        QTest::newRow("trojan kcp") << "trojan" << values({{"type", QStringLiteral("kcp")}})
                                    << keys("headerType seed host") << keys("path serviceName");
        QTest::newRow("trojan no type")
            << "trojan" << FormValues() << keys("address port password flow remark type security")
            << keys("headerType path host seed serviceName sni fp pbk");
        QTest::newRow("trojan reality") << "trojan" << values({{"security", QStringLiteral("reality")}})
                                        << keys("sni fp pbk sid spx pqv") << keys("alpn allowInsecure");
        QTest::newRow("vless xhttp") << "vless" << values({{"type", QStringLiteral("xhttp")}})
                                     << keys("path host xhttpMode xhttpExtra")
                                     << keys("serviceName mode seed");
        // The xhttp fields and the path and host fields have separate conditions: this value,
        // which the vless list leaves out, satisfies the first and not the second.
        QTest::newRow("vless splithttp not offered")
            << "vless" << values({{"type", QStringLiteral("splithttp")}}) << keys("xhttpMode xhttpExtra")
            << keys("path host");
        QTest::newRow("vless tls") << "vless" << values({{"security", QStringLiteral("tls")}})
                                   << keys("sni fp alpn allowInsecure") << keys("pbk sid spx pqv");
        QTest::newRow("vmess tls none") << "vmess" << values({{"tls", QStringLiteral("none")}}) << keys("tls")
                                        << keys("sni fp alpn allowInsecure");
        QTest::newRow("vmess tls tls") << "vmess" << values({{"tls", QStringLiteral("tls")}})
                                       << keys("sni fp alpn allowInsecure") << QStringList();
        QTest::newRow("vmess tcp") << "vmess" << values({{"net", QStringLiteral("tcp")}})
                                   << keys("type host path") << keys("seed serviceName");
        QTest::newRow("hysteria2 hopping empty") << "hysteria2" << values({{"portHopping", empty}})
                                                 << keys("portHopping") << keys("portHoppingInterval");
        QTest::newRow("hysteria2 hopping absent")
            << "hysteria2" << FormValues() << QStringList() << keys("portHoppingInterval");
        QTest::newRow("hysteria2 hopping set")
            << "hysteria2" << values({{"portHopping", QStringLiteral("20000-50000")}})
            << keys("portHoppingInterval") << QStringList();
        QTest::newRow("ss plugin on") << "ss" << values({{"usePlugin", true}})
                                      << keys("usePlugin pluginMode obfsHost obfsPath") << QStringList();
        QTest::newRow("ss plugin off") << "ss" << values({{"usePlugin", false}}) << keys("usePlugin")
                                       << keys("pluginMode obfsHost obfsPath");
        QTest::newRow("ss plugin absent")
            << "ss" << FormValues() << QStringList() << keys("pluginMode obfsHost obfsPath");
        // Compared by kind: the text "true" is not the switch's true.
        QTest::newRow("ss plugin as text") << "ss" << values({{"usePlugin", QStringLiteral("true")}})
                                           << QStringList() << keys("pluginMode obfsHost obfsPath");
    }
    void visibility() {
        QFETCH(QString, protocol);
        QFETCH(FormValues, form);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, hidden);
        const FormSchema& schema = protocolFieldDefinitions(protocol);
        for (const QString& key : shown) {
            // The key must exist before it is judged, in both loops. Otherwise a renamed or
            // mistyped key would lead to a null pointer being dereferenced.
            QVERIFY2(schema.field(key), qPrintable(key));
            QVERIFY2(isFieldVisible(*schema.field(key), form),
                     qPrintable(key + QStringLiteral(" must show")));
        }
        for (const QString& key : hidden) {
            QVERIFY2(schema.field(key), qPrintable(key));
            QVERIFY2(!isFieldVisible(*schema.field(key), form),
                     qPrintable(key + QStringLiteral(" must hide")));
        }
    }

    // A field with several conditions shows only while all of them hold.
    void everyConditionMustHold() {
        FormFieldSpec spec;
        spec.showWhen.emplace_back(QStringLiteral("a"),
                                   ShowCondition::oneOf({QStringLiteral("x"), QStringLiteral("y")}));
        spec.showWhen.emplace_back(QStringLiteral("b"), ShowCondition::equals(true));
        // A missing field reaches the predicate as an invalid QVariant, so this condition holds
        // exactly while "c" is absent.
        spec.showWhen.emplace_back(QStringLiteral("c"),
                                   ShowCondition::matches([](const QVariant& v) { return !v.isValid(); }));
        // Here "y" is in the list, "b" is true and "c" is absent, so all three hold. The next
        // three lines each break one condition, in the order a, b, c. The empty form meets the one
        // on "c" but fails the other two, and a field without conditions shows.
        QVERIFY(isFieldVisible(spec, values({{"a", QStringLiteral("y")}, {"b", true}})));
        QVERIFY(!isFieldVisible(spec, values({{"a", QStringLiteral("z")}, {"b", true}})));
        QVERIFY(!isFieldVisible(spec, values({{"a", QStringLiteral("x")}, {"b", false}})));
        QVERIFY(!isFieldVisible(spec, values({{"a", QStringLiteral("x")}, {"b", true}, {"c", 1}})));
        QVERIFY(!isFieldVisible(spec, FormValues()));
        QVERIFY(isFieldVisible(FormFieldSpec(), FormValues()));
        // A list condition needs a text among its items; a number is not its text.
        FormFieldSpec numbers;
        numbers.showWhen.emplace_back(QStringLiteral("n"), ShowCondition::oneOf({QStringLiteral("1")}));
        QVERIFY(!isFieldVisible(numbers, values({{"n", 1}})));
        QVERIFY(isFieldVisible(numbers, values({{"n", QStringLiteral("1")}})));
    }

    // The pages take the choices from the schema; none of them keeps a copy of the lists.
    void pagesKeepNoOptionLists() {
        // Texts distinctive enough to betray a copied list. "randomized" is searched with its
        // quotes, so the bare word in a comment or a name does not count.
        const QStringList markers = {QStringLiteral("2022-blake3-aes-128-gcm"),
                                     QStringLiteral("xtls-rprx-vision-udp443"),
                                     QStringLiteral("wechat-video"), QStringLiteral("\"randomized\"")};
        for (const char* dir : {"/src/ui", "/src/pages"}) {
            QDirIterator it(QStringLiteral(TARNIX_SOURCE_DIR) + QString::fromUtf8(dir), QDir::Files,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QString text = QString::fromUtf8(file.readAll());
                for (const QString& marker : markers)
                    QVERIFY2(!text.contains(marker), qPrintable(file.fileName() + u' ' + marker));
            }
        }
    }

    // The capture has to be in place before the lookup, as the log entry is made during that call.
    // The exception is swallowed because refused() already checks it.
    void refusalIsLoggedCut() {
        const testkit::LogCapture capture;
        const QString longName = QString(400, u'x');
        try {
            protocolFieldDefinitions(longName);
        } catch (const ArgumentError&) {
        }
        const QStringList entries = capture.entries();
        // Needed because the loop alone would pass with no entries at all. Together the checks
        // demand that the refusal was logged and that no captured entry holds all 400 characters
        // of the name.
        bool found = false;
        for (const QString& e : entries) {
            QVERIFY2(!e.contains(longName), qPrintable(e));
            found = found || e.contains(QStringLiteral("不支持的协议类型: "));
        }
        QVERIFY(found);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include has to follow because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFormSchema)
#include "tst_form_schema.moc"
