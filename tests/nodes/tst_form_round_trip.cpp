#include "nodes/share_link_from_form.h"
#include "nodes/share_link_to_form.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"
#include "support/golden_links.h"

#include <QTest>
#include <functional>
#include <map>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

// Golden links whose outbound changes on the way through the form, each by a rule of the form
// readers or writers, with the change it makes; every other golden link comes back with the same
// outbound.
using Change = std::function<void(nlohmann::json&)>;
const std::map<QString, Change>& documentedChanges() {
    static const std::map<QString, Change> changes = {
        // An absent fingerprint reads as "chrome" and is written.
        {QStringLiteral("vless h2"),
         [](nlohmann::json& o) { o["streamSettings"]["tlsSettings"]["fingerprint"] = "chrome"; }},
    };
    return changes;
}

QString json(const nlohmann::ordered_json& j) {
    return QString::fromStdString(j.dump());
}

// Key order aside.
nlohmann::json unordered(const nlohmann::ordered_json& j) {
    return nlohmann::json::parse(j.dump());
}

} // namespace

class TestFormRoundTrip : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("link");
        for (const GoldenLink& g : goldenLinks())
            QTest::newRow(g.name) << QString::fromUtf8(g.name) << g.link;
    }
    // read -> write -> read keeps the outbound, apart from the named exceptions.
    void roundTrip() {
        QFETCH(QString, name);
        QFETCH(QString, link);
        const auto form = shareLinkToFormParams(link);
        QVERIFY(form);
        QVERIFY(!form->isEmpty());
        const QString protocol = shareLinkScheme(link);
        const auto written = shareLinkFromForm(protocol, *form);
        QVERIFY(written);
        std::unique_ptr<ShareLinkUrl> before, after;
        try {
            before = parseShareLink(link);
            after = parseShareLink(*written);
        } catch (const std::exception& e) {
            QFAIL(qPrintable(*written + QStringLiteral(": ") + QString::fromUtf8(e.what())));
        }
        // What the link was accepted with, it is accepted with still.
        if (validateShareLink(*before).isEmpty())
            QCOMPARE(validateShareLink(*after), QStringList());
        const auto change = documentedChanges().find(name);
        if (change != documentedChanges().end()) {
            nlohmann::json expected = unordered(before->outbound());
            QVERIFY2(expected != unordered(after->outbound()), "the documented change no longer happens");
            change->second(expected);
            QCOMPARE(QString::fromStdString(unordered(after->outbound()).dump()),
                     QString::fromStdString(expected.dump()));
        } else {
            QCOMPARE(json(after->outbound()), json(before->outbound()));
        }
        // A second pass changes nothing more: the written link is a fixed point.
        const auto again = shareLinkFromForm(protocol, *shareLinkToFormParams(*written));
        QVERIFY(again);
        QCOMPARE(*again, *written);
    }

    // A pasted link with a tab or a line break inside a query key fills the form as the link reader
    // reads it: the form once read the key without the break and wrote a link the reader refused.
    void pastedBreaksFillTheFormAsTheLinkReads_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("pasted");
        for (const GoldenLink& g : goldenLinks()) {
            const qsizetype query = g.link.indexOf(u'?');
            if (query < 0 || query + 4 >= g.link.size())
                continue;
            const QString pasted = g.link.left(query + 3) + QStringLiteral("\t\t\n") + g.link.mid(query + 3) +
                                   QStringLiteral("\r\n");
            QTest::newRow(g.name) << g.link << pasted;
        }
    }
    void pastedBreaksFillTheFormAsTheLinkReads() {
        QFETCH(QString, link);
        QFETCH(QString, pasted);
        QCOMPARE(shareLinkToFormParams(pasted), shareLinkToFormParams(link));
        // A break inside "://" names the same protocol as well.
        const qsizetype sep = link.indexOf(QLatin1String("://"));
        const QString broken = link.left(sep + 2) + QStringLiteral("\n") + link.mid(sep + 2);
        QCOMPARE(shareLinkScheme(broken), shareLinkScheme(link));
    }

    // Differences in the link text that leave the outbound as it was.
    void documentedTextChanges() {
        const auto rewrite = [](const QString& link) {
            return *shareLinkFromForm(shareLinkScheme(link), *shareLinkToFormParams(link));
        };
        const auto golden = [](const char* name) {
            for (const GoldenLink& g : goldenLinks())
                if (qstrcmp(g.name, name) == 0)
                    return g.link;
            return QString();
        };
        // h2 is written as http.
        QVERIFY(rewrite(golden("vless h2")).contains(QLatin1String("&type=http&")));
        // hy2 is written as hysteria2.
        QVERIFY(rewrite(golden("hy2 defaults")).startsWith(QLatin1String("hysteria2://")));
        // VMess always writes "insecure", "0" when the switch is off.
        const auto vmess = parseShareLink(rewrite(golden("vmess padded")));
        QCOMPARE(static_cast<const VmessURL&>(*vmess).shareJson().value("insecure", ""), std::string("0"));
        // A SOCKS password without a user name cannot be written.
        const auto socks = shareLinkToFormParams(rewrite(golden("socks password without user")));
        QCOMPARE(socks->value(QStringLiteral("password")).toString(), QString());
    }
};

QTEST_GUILESS_MAIN(TestFormRoundTrip)
#include "tst_form_round_trip.moc"
