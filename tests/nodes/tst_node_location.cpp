// The location text of real node records, each kind as the server list holds it.
#include "core/app_localizations.h"
#include "nodes/node_location.h"

#include <QTest>

using namespace tarnix;

class TestNodeLocation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void kindsOfNodes() {
        const AppLocalizations en =
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US")));
        ServerNode node;
        node.id = QStringLiteral("cf_1");
        node.location = QStringLiteral("sg");
        QCOMPARE(nodeLocationText(en, node), QStringLiteral("Singapore"));
        node.isCustom = true;
        QCOMPARE(nodeLocationText(en, node), QStringLiteral("Custom"));
        node.subscriptionId = QString::fromLatin1(kBuiltInSubscriptionId);
        node.location = QStringLiteral("jp");
        QCOMPARE(nodeLocationText(en, node), QStringLiteral("Japan"));
        node.subscriptionId = QStringLiteral("sub_user");
        node.location = QStringLiteral("Frankfurt am Main, Hessen");
        QVERIFY(isUserSubscriptionNode(node));
        QCOMPARE(nodeLocationText(en, node), QStringLiteral("Frankfurt am Main, H..."));
    }
};

QTEST_GUILESS_MAIN(TestNodeLocation)
#include "tst_node_location.moc"
