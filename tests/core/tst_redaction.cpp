// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "core/redaction.h"

#include <QTest>

using namespace tarnix;

namespace {
QString b64(const QByteArray& text) {
    return QString::fromLatin1(text.toBase64());
}
QString b64Url(const QByteArray& text) {
    return QString::fromLatin1(text.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
} // namespace

class TestRedaction : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secretsAreMasked_data();
    void secretsAreMasked();
    void userId_data();
    void userId();
    void configObjectKeepsOrderAndNonSecrets();
};

// Each row: which helper, the input, texts that must be gone, texts that must stay. Every row is also
// redacted a second time (helpers are idempotent, so the logger may redact an already redacted text).
void TestRedaction::secretsAreMasked_data() {
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("vless reality")
        << "link"
        << "vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.0.1:443?encryption=none&security=reality"
           "&pbk=PUBKEYsecret123&sid=6ba85179e30d4fc2&sni=example.com&type=tcp#Node%20A"
        << QStringList{"686a-4a58-8126-99c9df64b7bf", "PUBKEYsecret123", "6ba85179e30d4fc2"}
        << QStringList{"vless://a3482e88***@127.0.0.1:443?", "pbk=***", "sid=***", "sni=example.com",
                       "#Node%20A"};

    const QByteArray vmessJson = R"({"v":"2","ps":"n1","add":"127.0.0.1","port":"443",)"
                                 R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws",)"
                                 R"("path":"/ray","password":"vmPassSecret"})";
    QTest::newRow("vmess base64 json")
        << "link"
        << "vmess://" + b64(vmessJson) << QStringList{"6324-4d53-ad4f", "vmPassSecret", b64(vmessJson)}
        << QStringList{"vmess://", R"("id":"b831381d***")", R"("path":"/ray")", R"("add":"127.0.0.1")"};
    QTest::newRow("vmess url-safe base64 without padding")
        << "link"
        << "vmess://" + b64Url(vmessJson) << QStringList{"6324-4d53-ad4f", "vmPassSecret"}
        << QStringList{R"("id":"b831381d***")"};
    QTest::newRow("vmess that does not decode")
        << "link"
        << "vmess://not*base64*secret" << QStringList{"secret"} << QStringList{"vmess://***"};
    QTest::newRow("trojan") << "link"
                            << "trojan://trojanSecretPw@127.0.0.1:443?sni=a.example#t"
                            << QStringList{"trojanSecretPw"}
                            << QStringList{"trojan://***@127.0.0.1:443?sni=a.example#t"};
    QTest::newRow("ss SIP002") << "link"
                               << "ss://" + b64("aes-256-gcm:ssSecretPw") + "@127.0.0.1:8388#s"
                               << QStringList{b64("aes-256-gcm:ssSecretPw"), "ssSecretPw"}
                               << QStringList{"ss://***@127.0.0.1:8388#s"};
    QTest::newRow("ss plain user part") << "link"
                                        << "ss://aes-128-gcm:plainSsPw@127.0.0.1:8388"
                                        << QStringList{"plainSsPw"} << QStringList{"ss://***@127.0.0.1:8388"};
    QTest::newRow("ss legacy whole base64")
        << "link"
        << "ss://" + b64("aes-256-gcm:ssLegacyPw@127.0.0.1:8388") + "#old"
        << QStringList{"ssLegacyPw", b64("aes-256-gcm:ssLegacyPw@127.0.0.1:8388")}
        << QStringList{"ss://***@127.0.0.1:8388#old"};
    QTest::newRow("socks") << "link"
                           << "socks://" + b64("user:socksSecretPw") + "@127.0.0.1:1080#so"
                           << QStringList{b64("user:socksSecretPw")}
                           << QStringList{"socks://***@127.0.0.1:1080#so"};
    QTest::newRow("hysteria2")
        << "link"
        << "hysteria2://hyAuthSecret@127.0.0.1:443?obfs=salamander&obfs-password=obfsSecret"
           "&sni=x.example#h"
        << QStringList{"hyAuthSecret", "obfsSecret"}
        << QStringList{"hysteria2://***@127.0.0.1:443", "obfs=salamander", "obfs-password=***",
                       "sni=x.example"};
    QTest::newRow("hy2 auth in query")
        << "link"
        << "HY2://127.0.0.1:443?auth=queryAuthSecret&insecure=1" << QStringList{"queryAuthSecret"}
        << QStringList{"auth=***", "insecure=1"};
    QTest::newRow("wireguard")
        << "link"
        << "wireguard://wgPrivateKeyAbc%2B%3D@127.0.0.1:51820?publickey=wgPublicKeyXyz&presharedkey=wgPskQqq"
           "&privateKey=wgOtherKey&address=10.0.0.2%2F32#wg"
        << QStringList{"wgPrivateKeyAbc", "wgPublicKeyXyz", "wgPskQqq", "wgOtherKey"}
        << QStringList{"wireguard://***@127.0.0.1:51820", "address=10.0.0.2%2F32", "#wg"};

    QTest::newRow("trojan password with raw # ? and @")
        << "link"
        << "trojan://pa#ss?w@rdSecret@127.0.0.1:443?sni=a.example#t"
        << QStringList{"pa#ss", "ss?w", "rdSecret"}
        << QStringList{"trojan://***@127.0.0.1:443?sni=a.example#t"};
    QTest::newRow("trojan remark with @")
        << "link"
        << "trojan://p@ssSecret/w@127.0.0.1:8443?type=tcp#a@b" << QStringList{"ssSecret"}
        << QStringList{"trojan://***@127.0.0.1:8443?type=tcp#a@b"};
    QTest::newRow("trojan raw # in password inside a log message")
        << "text"
        << "链接: trojan://pa#ssLogSecret@127.0.0.1:443 完成" << QStringList{"ssLogSecret"}
        << QStringList{"链接: trojan://***@127.0.0.1:443", " 完成"};
    QTest::newRow("mKCP seed in a link")
        << "link"
        << "vless://a3482e88-686a-4a58-8126-99c9df64b7bf@127.0.0.1:443?type=kcp&seed=kcpSeedSecret#k"
        << QStringList{"kcpSeedSecret"} << QStringList{"type=kcp", "seed=***", "#k"};
    const QByteArray vmessKcp =
        R"({"v":"2","ps":"k","add":"127.0.0.1","port":"443",)"
        R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"kcp","path":"vmKcpSeed"})";
    QTest::newRow("mKCP seed in a vmess link") << "link"
                                               << "vmess://" + b64(vmessKcp) << QStringList{"vmKcpSeed"}
                                               << QStringList{R"("net":"kcp")", R"("path":"***")"};
    QTest::newRow("mKCP seed in a configuration")
        << "config"
        << R"({"streamSettings":{"network":"kcp","kcpSettings":{"header":{"type":"none"},"seed":"cfgKcpSeed"}}})"
        << QStringList{"cfgKcpSeed"} << QStringList{R"("seed":"***")", R"("network":"kcp")"};

    QTest::newRow("url: user info and every query value")
        << "url"
        << "https://user:pw0rd@127.0.0.1:8443/sub/path?token=subToken123&t=2024010112#frag"
        << QStringList{"pw0rd", "subToken123", "2024010112", "frag"}
        << QStringList{"https://***@127.0.0.1:8443/sub/path?token=***&t=***"};
    QTest::newRow("url without query") << "url"
                                       << "http://127.0.0.1:8080/generate_204" << QStringList{}
                                       << QStringList{"http://127.0.0.1:8080/generate_204"};

    QTest::newRow("log message with links")
        << "text"
        << "导入 vless://c5a1e2f3-0000-4a58-8126-99c9df64b7bf@127.0.0.1:1?pbk=k9k9k9Secret 和 "
           "http://127.0.0.1:9/s?key=urlKeySecret 完成"
        << QStringList{"0000-4a58", "k9k9k9Secret", "urlKeySecret"}
        << QStringList{"导入 vless://c5a1e2f3***@127.0.0.1:1?pbk=***", " 和 http://127.0.0.1:9/s?key=***",
                       " 完成"};

    const QString config = QStringLiteral(
        R"({"inbounds":[{"port":7899,"protocol":"http"}],"outbounds":[{"tag":"proxy","protocol":"vless",)"
        R"("settings":{"vnext":[{"address":"127.0.0.1","port":443,"users":[{"id":"d1e2f3a4-1111-2222-3333-444455556666",)"
        R"("encryption":"none"}]}],"servers":[{"password":"cfgPassSecret","users":[{"user":"u","pass":"cfgPass2"}]}],)"
        R"("secretKey":"cfgWgSecret","peers":[{"publicKey":"cfgPeerPub","preSharedKey":"cfgPsk"}]},)"
        R"("streamSettings":{"realitySettings":{"publicKey":"cfgRealityPub","shortId":"cfgSid","privateKey":"cfgPriv"},)"
        R"("hysteriaSettings":{"auth":"cfgHyAuth"}}}]})");
    const QStringList configSecrets{"1111-2222-3333", "cfgPassSecret", "cfgPass2",      "cfgWgSecret",
                                    "cfgPeerPub",     "cfgPsk",        "cfgRealityPub", "cfgSid",
                                    "cfgPriv",        "cfgHyAuth"};
    QTest::newRow("configuration text") << "config" << config << configSecrets
                                        << QStringList{R"("id":"d1e2f3a4***")", R"("address":"127.0.0.1")",
                                                       R"("port":7899)", R"("user":"u")"};
    QTest::newRow("configuration inside a log message")
        << "text"
        << "配置: " + config << configSecrets << QStringList{"配置: ", R"("id":"d1e2f3a4***")"};
    QTest::newRow("configuration with comments and a trailing comma")
        << "config"
        << "{\n  // the user's server\n  \"password\": \"cmtSecret\",\n  \"id\": \"short\",\n}"
        << QStringList{"cmtSecret", "short"} << QStringList{R"("password": "***")"};
    QTest::newRow("configuration held as a string in a node record")
        << "config"
        << R"({"name":"n","v2rayConfig":"{\"id\":\"e9e8e7e6-aaaa-bbbb-cccc-ddddeeeeffff\",\"password\":\"nestedPw\"}","shareLink":"trojan://nestedTrojanPw@127.0.0.1:443"})"
        << QStringList{"aaaa-bbbb", "nestedPw", "nestedTrojanPw"}
        << QStringList{R"("name":"n")", "e9e8e7e6***"};
}

void TestRedaction::secretsAreMasked() {
    QFETCH(QString, helper);
    QFETCH(QString, input);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, kept);

    const auto apply = [&](const QString& text) {
        if (helper == QLatin1String("link"))
            return redactLink(text);
        if (helper == QLatin1String("url"))
            return redactUrl(text);
        if (helper == QLatin1String("config"))
            return redactConfig(text);
        return redactText(text);
    };
    const QString once = apply(input);
    for (const QString& secret : gone)
        QVERIFY2(!once.contains(secret), qPrintable(secret + " in " + once));
    for (const QString& part : kept)
        QVERIFY2(once.contains(part), qPrintable(part + " not in " + once));
    QCOMPARE(apply(once), once);
    // The logger's safety net must not undo a caller's redaction either.
    QCOMPARE(redactText(once), once);
    if (helper == QLatin1String("url"))
        QCOMPARE(redactUrl(QUrl(input)), once);
}

void TestRedaction::userId_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    QTest::newRow("uuid") << "a3482e88-686a-4a58-8126-99c9df64b7bf"
                          << "a3482e88***";
    QTest::newRow("nine characters") << "123456789"
                                     << "12345678***";
    QTest::newRow("exactly eight: masked whole") << "12345678"
                                                 << "***";
    QTest::newRow("short") << "ab"
                           << "***";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("already redacted") << "a3482e88***"
                                      << "a3482e88***";
}

void TestRedaction::userId() {
    QFETCH(QString, id);
    QFETCH(QString, expected);
    QCOMPARE(redactUserId(id), expected);
}

void TestRedaction::configObjectKeepsOrderAndNonSecrets() {
    auto config = nlohmann::ordered_json::parse(
        R"({"z":1,"password":"p1secret","a":{"privateKey":"k1secret","mtu":1420,"reserved":[1,2,3]},
            "shortIds":["s1secret","s2secret"],"id":null,"b":"vless://f0f1f2f3-0000-1111-2222-333344445555@127.0.0.1:1"})");
    const auto redacted = redactConfig(config);
    QCOMPARE(
        QString::fromStdString(redacted.dump()),
        QStringLiteral(R"({"z":1,"password":"***","a":{"privateKey":"***","mtu":1420,"reserved":[1,2,3]},)"
                       R"("shortIds":["***","***"],"id":null,"b":"vless://f0f1f2f3***@127.0.0.1:1"})"));
    // The input is left as it was.
    QVERIFY(config["password"] == "p1secret");
}

QTEST_GUILESS_MAIN(TestRedaction)
#include "tst_redaction.moc"
