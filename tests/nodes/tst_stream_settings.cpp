// Stream settings of every network and security, and the comma-list cache behind them.
#include "core/app_logger.h"
#include "nodes/stream_settings.h"
#include "support/log_capture.h"

#include <QTest>

using namespace tarnix;
using Json = nlohmann::ordered_json;

// Lets Qt carry Json inside its meta-type system, which addColumn and QFETCH need for a type that
// Qt does not know. It must stand outside any namespace.
Q_DECLARE_METATYPE(Json)

class StreamSettingsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void buildsExpectedParts_data();
    void buildsExpectedParts();
    void tcpHttpHeaderOrder();
    void xhttpExtraFallsBackWithOneWarning();
    void splitCommaListDefaults();
    void cacheEvictsLeastRecentlyUsed();
};

void StreamSettingsTest::buildsExpectedParts_data() {
    // expect: JSON pointers into the result with their values; "absent" lists pointers that must not exist.
    QTest::addColumn<QString>("network");
    QTest::addColumn<Json>("params");
    // Values are compared as dumped text, so the keys of a nested object must be listed here in
    // the order the builder writes them.
    QTest::addColumn<Json>("expect");
    // Braces around bare strings make a JSON array, even for one string, while braces around pairs
    // that start with a string make an object. That is why this column can be looped over as a
    // list and expect as keys and values.
    QTest::addColumn<Json>("absent");

    QTest::newRow("tcp srtp header is none")
        << "tcp" << Json{{"headerType", "srtp"}} << Json{{"/tcpSettings", {{"header", {{"type", "none"}}}}}}
        << Json::array();
    // A null path becomes "/", whereas the next row keeps an empty path as it is: only a missing
    // value gets the default. The blank host leaves the key out altogether.
    QTest::newRow("ws null path") << "ws" << Json{{"path", nullptr}, {"host", ""}}
                                  << Json{{"/wsSettings/path", "/"},
                                          {"/wsSettings/headers/App-Client", "Tarnix-App-v1"}}
                                  << Json{"/wsSettings/host"};
    QTest::newRow("ws empty path stays empty")
        << "ws" << Json{{"path", ""}, {"host", "h.example"}}
        << Json{{"/wsSettings/path", ""}, {"/wsSettings/host", "h.example"}} << Json::array();
    // The output says xhttp, but the keep-alive setting that plain xhttp gets in the next row is
    // missing here, so the two names are not interchangeable as input.
    QTest::newRow("splithttp is xhttp without keep-alive")
        << "splithttp" << Json{{"xhttpMode", "auto"}}
        << Json{{"/network", "xhttp"}, {"/xhttpSettings", {{"host", ""}, {"path", "/"}, {"mode", "auto"}}}}
        << Json{"/sockopt/tcpKeepAliveIdle"};
    QTest::newRow("xhttp keeps alive")
        << "xhttp" << Json::object() << Json{{"/sockopt/tcpKeepAliveIdle", 30}} << Json::array();
    // The text is still percent-encoded when it reaches the builder, which decodes it to
    // {"a":[1,2]} and stores a real object, not a string.
    QTest::newRow("xhttp percent-encoded extra")
        << "xhttp" << Json{{"xhttpExtra", "%7B%22a%22%3A%5B1%2C2%5D%7D"}}
        << Json{{"/xhttpSettings/extra", {{"a", {1, 2}}}}} << Json::array();
    // The host text is split at the comma and trimmed into an array of two names, and the missing
    // path becomes "/".
    QTest::newRow("http is h2 with keep-alive")
        << "http" << Json{{"host", "a.example, b.example"}}
        << Json{{"/network", "h2"},
                {"/httpSettings", {{"host", {"a.example", "b.example"}}, {"path", "/"}}},
                {"/sockopt/tcpKeepAliveInterval", 30}}
        << Json::array();
    // For this network the host ends up as the domain inside the header object.
    QTest::newRow("kcp") << "kcp" << Json{{"host", "d.example"}, {"seed", "s"}}
                         << Json{{"/kcpSettings/mtu", 1350},
                                 {"/kcpSettings/header", {{"type", "none"}, {"domain", "d.example"}}},
                                 {"/kcpSettings/seed", "s"}}
                         << Json{"/sockopt/tcpKeepAliveIdle"};
    QTest::newRow("quic defaults")
        << "quic" << Json::object()
        << Json{{"/quicSettings", {{"security", "none"}, {"key", ""}, {"header", {{"type", "none"}}}}}}
        << Json{"/sockopt/tcpKeepAliveIdle"};
    QTest::newRow("grpc multi") << "grpc" << Json{{"mode", "multi"}, {"serviceName", "svc"}}
                                << Json{{"/grpcSettings/multiMode", true},
                                        {"/grpcSettings/serviceName", "svc"}}
                                << Json::array();
    // A missing service name is still written, as an empty string, but a missing authority leaves
    // no key.
    QTest::newRow("grpc gun no service")
        << "grpc" << Json{{"mode", "gun"}}
        << Json{{"/grpcSettings/multiMode", false}, {"/grpcSettings/serviceName", ""}}
        << Json{"/grpcSettings/authority"};
    // A network the builder has no settings for passes through by name. The result still ends with
    // sockopt, as the check after the loops requires, only without keep-alive.
    QTest::newRow("unknown network") << "foo" << Json::object() << Json{{"/network", "foo"}}
                                     << Json{"/sockopt/tcpKeepAliveIdle", "/security"};
    // The text "none", the empty text and null all mean no security, and the sni given here must
    // not bring in a TLS block. Using the dumped value in the row name keeps the three names
    // distinct.
    for (const Json& s : {Json("none"), Json(""), Json(nullptr)})
        QTest::addRow("security %s", s.dump().c_str()) << "tcp" << Json{{"security", s}, {"sni", "x.example"}}
                                                       << Json::object() << Json{"/security", "/tlsSettings"};
    // The value is copied into security, but neither settings block is built for it.
    QTest::newRow("xtls copied only") << "tcp" << Json{{"security", "xtls"}} << Json{{"/security", "xtls"}}
                                      << Json{"/tlsSettings", "/realitySettings"};
    // The blank sni and the IP host are both passed over, so the server name comes from the
    // address. With no allowInsecure parameter the key is left out.
    QTest::newRow("sni from domain address")
        << "tcp" << Json{{"security", "tls"}, {"sni", ""}, {"host", "1.2.3.4"}, {"address", "a.example"}}
        << Json{{"/tlsSettings/serverName", "a.example"}} << Json{"/tlsSettings/allowInsecure"};
    // When host and address are both domains, the host wins.
    QTest::newRow("sni from domain host")
        << "ws" << Json{{"security", "tls"}, {"host", "h.example"}, {"address", "a.example"}}
        << Json{{"/tlsSettings/serverName", "h.example"}} << Json::array();
    // An IP is not used as the server name; with no domain to fall back on, the key is omitted.
    QTest::newRow("no sni for ip host and address")
        << "tcp" << Json{{"security", "tls"}, {"sni", ""}, {"host", "1.2.3.4"}, {"address", "::1"}}
        << Json::object() << Json{"/tlsSettings/serverName"};
    QTest::newRow("tls fields") << "tcp"
                                << Json{{"security", "tls"},
                                        {"sni", "s.example"},
                                        {"fp", "chrome"},
                                        {"alpn", "h2, http/1.1"},
                                        {"allowInsecure", true}}
                                << Json{{"/tlsSettings",
                                         {{"serverName", "s.example"},
                                          {"fingerprint", "chrome"},
                                          {"alpn", {"h2", "http/1.1"}},
                                          {"show", false},
                                          {"allowInsecure", true}}}}
                                << Json::array();
    // Only a JSON true turns this on. The text "true" counts as unset, so certificate checks are
    // not loosened by a value of the wrong type.
    QTest::newRow("allowInsecure text is not true")
        << "tcp" << Json{{"security", "tls"}, {"allowInsecure", "true"}} << Json::object()
        << Json{"/tlsSettings/allowInsecure"};
    // Unlike the TLS block, this one writes allowInsecure as false even though no parameter sets
    // it. Comparing the whole block also catches a key that is added or moved.
    QTest::newRow("reality") << "tcp" << Json{{"security", "reality"}, {"sni", "r.example"}, {"pbk", "K"},
                                              {"sid", "ab"},           {"spx", "/"},         {"pqv", "V"},
                                              {"fp", "firefox"}}
                             << Json{{"/realitySettings",
                                      {{"allowInsecure", false},
                                       {"serverName", "r.example"},
                                       {"fingerprint", "firefox"},
                                       {"publicKey", "K"},
                                       {"shortId", "ab"},
                                       {"spiderX", "/"},
                                       {"mldsa65Verify", "V"},
                                       {"show", false}}}}
                             << Json{"/tlsSettings"};
}

void StreamSettingsTest::buildsExpectedParts() {
    QFETCH(QString, network);
    QFETCH(Json, params);
    QFETCH(Json, expect);
    QFETCH(Json, absent);
    const Json result = buildStreamSettings(QStringLiteral("VlessURL"), network, params);
    for (const auto& [pointer, value] : expect.items()) {
        const Json::json_pointer ptr(pointer);
        // Looks for the pointer first because at() throws when it is missing; this way the failure
        // message shows the whole result.
        QVERIFY2(result.contains(ptr), qPrintable(QString::fromStdString(pointer + " in " + result.dump())));
        // Comparing the dumps makes a failure print both JSON texts.
        QCOMPARE(QString::fromStdString(result.at(ptr).dump()), QString::fromStdString(value.dump()));
    }
    for (const Json& pointer : absent)
        QVERIFY2(!result.contains(Json::json_pointer(pointer.get<std::string>())),
                 qPrintable(QString::fromStdString(pointer.get<std::string>() + " in " + result.dump())));
    // Key order: network first, sockopt last.
    QCOMPARE(result.begin().key(), std::string("network"));
    // ordered_json iterates in the order of insertion, so the element before end() is the last key
    // added. The default nlohmann::json would sort its keys and could not keep this order.
    QCOMPARE((--result.end()).key(), std::string("sockopt"));
}

void StreamSettingsTest::tcpHttpHeaderOrder() {
    const Json r = buildStreamSettings(QStringLiteral("VmessURL"), QStringLiteral("tcp"),
                                       {{"headerType", "http"}, {"host", "a.com, b.com"}});
    const Json& request = r["tcpSettings"]["header"]["request"];
    QCOMPARE(QString::fromStdString(request["path"].dump()), QStringLiteral("[\"/\"]"));
    QStringList names;
    for (const auto& [name, value] : request["headers"].items()) {
        names << QString::fromStdString(name);
        QCOMPARE(value.is_string(), name == "Pragma");
    }
    // The list is compared as a whole, so a header that is added, dropped or moved fails the test.
    QCOMPARE(names, (QStringList{QStringLiteral("Host"), QStringLiteral("Accept-Encoding"),
                                 QStringLiteral("Connection"), QStringLiteral("Pragma"),
                                 QStringLiteral("User-Agent"), QStringLiteral("App-Client")}));
    QCOMPARE(QString::fromStdString(request["headers"]["Host"].dump()),
             QStringLiteral("[\"a.com\",\"b.com\"]"));
    // Checks the first entry by its prefix only, so the rest of the browser string can change
    // without breaking the test.
    QVERIFY(request["headers"]["User-Agent"][0].get<std::string>().starts_with("Mozilla/5.0"));
}

void StreamSettingsTest::xhttpExtraFallsBackWithOneWarning() {
    // Must exist before the builder runs, or the warning would be logged without being captured.
    testkit::LogCapture capture;
    // Decoding gives {not json, which cannot be parsed. The builder must then keep the original
    // text, with %7B still encoded, rather than the decoded form or nothing.
    const Json r = buildStreamSettings(QStringLiteral("TrojanURL"), QStringLiteral("xhttp"),
                                       {{"xhttpExtra", "%7Bnot json"}});
    const QStringList entries = capture.entries();
    QVERIFY(r["xhttpSettings"]["extra"] == Json("%7Bnot json"));
    // Counts only entries that contain this exact text, so other log lines do not matter. The tag
    // in brackets is the first argument of buildStreamSettings, and the detail after the colon is
    // not pinned.
    QCOMPARE(entries.filter(QStringLiteral("WARN [TrojanURL] 解析 xhttpExtra 失败，使用原始值: ")).size(), 1);
}

void StreamSettingsTest::splitCommaListDefaults() {
    const Json fallback = Json::array({"/"});
    // After trimming and dropping blank parts nothing is left, so the caller's fallback is
    // returned; a null value gives the same result.
    QVERIFY(splitCommaList(Json(" , ,,"), fallback) == fallback);
    QVERIFY(splitCommaList(Json(), fallback) == fallback);
    QVERIFY(splitCommaList(Json(" x ,, y")) == Json::array({"x", "y"}));
    // The fallback result must not be cached. It belongs to the caller, not to the text, and a
    // later call with another fallback would otherwise get the wrong list.
    QVERIFY(!SplitListCache::instance().contains(" , ,,"));
    // Only percent escapes are decoded: %2B becomes a plus, and a literal plus stays a plus
    // instead of turning into a space as in form data.
    QCOMPARE(tryDecodeUriComponent(QStringLiteral("a%2Bb+c")), QStringLiteral("a+b+c"));
    // A percent sign with no hex digits after it is no valid escape, so the text comes back
    // unchanged. A null string, by contrast, yields no value at all.
    QCOMPARE(tryDecodeUriComponent(QStringLiteral("100%")), QStringLiteral("100%"));
    QVERIFY(!tryDecodeUriComponent(QString()));
}

// The cache is one shared instance and may still hold lists from the tests that ran before.
// Filling it with 500 new keys pushes those out, so the result does not depend on what was there.
void StreamSettingsTest::cacheEvictsLeastRecentlyUsed() {
    SplitListCache& cache = SplitListCache::instance();
    const auto key = [](int i) { return "lru-" + std::to_string(i) + ",x"; };
    for (int i = 0; i < 500; ++i)
        splitCommaList(Json(key(i)));
    QCOMPARE(cache.size(), std::size_t(500));
    splitCommaList(Json(key(0))); // read again: now the newest
    // The 501st key forces one entry out. Key 0 was just read again, so key 1 is now the oldest
    // and must go; a cache that went by insertion order alone would drop key 0 instead.
    splitCommaList(Json(key(500)));
    QCOMPARE(cache.size(), std::size_t(500));
    QVERIFY(cache.contains(key(0)));
    QVERIFY(!cache.contains(key(1)));
    QVERIFY(cache.contains(key(500)));
    QVERIFY(*cache.get(key(500)) == Json::array({"lru-500", "x"}));
}

QTEST_GUILESS_MAIN(StreamSettingsTest)
#include "tst_stream_settings.moc"
