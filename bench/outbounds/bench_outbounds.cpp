// Share links to stored text the way a paste on the add-server page takes them, over a corpus of
// 10,000 links of every protocol. First the program's own functions for each link, from its text to
// the store's text: reading, quick and full check, the pruned outbound and the record (the importer's
// worker jobs), the id and default name (the merge), and the list's text with every configuration
// written from the template written once (the store's encoder). Beside it the same with each
// configuration placed into a copy of the template tree and the list written out whole, as the
// program did before; the two texts are compared byte for byte before any figure counts. Then whole
// pastes of 2,000 links through the importer into a fresh store (probe answering at once, merge,
// preferences file), their stored text checked against the tree's. Node configurations per CPU
// second of the whole process. Aim: more than 50,000 per second for the program's functions.
#include "../import_kit.h"
#include "nodes/batch_import.h"
#include "nodes/config_template.h"
#include "nodes/json_text.h"
#include "nodes/node_config.h"
#include "nodes/server_node.h"
#include "nodes/share_link_url.h"
#include "nodes/share_link_validation.h"
#include "support/await.h"

#include <QCoreApplication>
#include <cstdio>
#include <ctime>
#include <qcoro/qcorotask.h>

using namespace tarnix;
using namespace tarnix::bench;
using Json = nlohmann::ordered_json;

namespace {

QStringList corpus(int count) {
    const QString uuid = QStringLiteral("9b1f4c2a-6e3d-4a8b-b5c7-1d2e3f4a5b6c");
    QStringList links;
    for (int i = 0; links.size() < count; ++i) {
        const QString host = QStringLiteral("n%1.example").arg(i);
        const QString port = QString::number(1000 + i % 60000);
        switch (i % 7) {
        case 0:
            links << QStringLiteral("vless://%1@%2:%3?type=ws&security=tls&path=%2Fws&host=%2&sni=%2#v")
                         .arg(uuid, host, port);
            break;
        case 1:
            links << QStringLiteral(
                         "vless://%1@%2:%3?type=tcp&security=reality&pbk=K&sid=ab&flow=xtls-rprx-vision#r")
                         .arg(uuid, host, port);
            break;
        case 2:
            links << QStringLiteral("trojan://pw%1@%2:%3?type=grpc&serviceName=s#t")
                         .arg(QString::number(i), host, port);
            break;
        case 3:
            links << QStringLiteral("ss://YWVzLTEyOC1nY206cHc@%1:%2#s").arg(host, port);
            break;
        case 4:
            links << QStringLiteral("socks://dTpw@%1:%2#s").arg(host, port);
            break;
        case 5:
            links << QStringLiteral("hysteria2://a@%1:%2?sni=%1&mport=2000-3000#h").arg(host, port);
            break;
        default:
            links
                << QStringLiteral("vmess://") +
                       QString::fromLatin1(
                           QStringLiteral(
                               R"({"v":"2","add":"%1","port":"%2","id":"%3","net":"tcp","type":"http","host":"%1","path":"/","tls":""})")
                               .arg(host, port, uuid)
                               .toUtf8()
                               .toBase64());
        }
    }
    return links;
}

// CPU time of this process, so that other programs on a shared machine do not count.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The list as the JSON library itself writes it out, as the program wrote the store before.
std::string libraryText(const std::vector<Json>& list) {
    return Json(list).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The ids a paste's merge hands out, the same for every run.
NodeIdGenerator sameIds(const platform::Clock& clock) {
    return NodeIdGenerator(clock, [n = 0]() mutable { return n++ % NodeIdGenerator::kNumbers; });
}

// The records of the links as the importer makes them, each with its configuration waiting as its
// outbound, or (tree) placed into a copy of the template.
struct Records {
    std::vector<PendingConfigRecord> pending;
    std::vector<Json> placed;
};

Records linkRecords(const QStringList& links, NodeIdGenerator& ids, const Json* templ) {
    Records out;
    (templ ? out.placed.reserve(std::size_t(links.size())) : out.pending.reserve(std::size_t(links.size())));
    QHash<QString, QSet<int>> usedNames;
    QHash<QString, int> firstFree;
    QSet<QString> taken;
    const QString addedTime = QStringLiteral("2026-03-01T10:00:00.000");
    for (const QString& text : links) {
        const auto link = parseShareLink(text);
        if (!link || !quickValidateShareLink(*link) || !validateShareLink(*link).isEmpty())
            continue;
        LinkRecordFields fields;
        fields.protocol = text.left(text.indexOf(QLatin1String("://"))).toLower();
        fields.id = ids.makeNodeId(QStringLiteral("custom_import"), taken);
        taken.insert(fields.id);
        fields.name = uniqueNumberedName(fields.protocol, usedNames, &firstFree);
        fields.shareLink = text;
        fields.ip = link->address();
        fields.port = int(link->port());
        fields.ping = 5;
        fields.addedTime = addedTime;
        fields.remark = link->remark();
        Json outbound = prunedOutbound(*link);
        if (templ) {
            Json config = copyConfigTemplate(*templ);
            placePrunedOutbound(config, std::move(outbound));
            out.placed.push_back(linkRecord(fields, std::move(config)));
        } else {
            out.pending.push_back({linkRecord(fields, Json()), std::move(outbound)});
        }
    }
    return out;
}

// The stored text of the links: the program's way, or through the tree.
std::string storedText(const QStringList& links, NodeIdGenerator& ids, const NodeConfigWriter& writer,
                       const Json* templ) {
    const Records records = linkRecords(links, ids, templ);
    return templ ? libraryText(records.placed) : encodeRecordList({}, records.pending, &writer);
}

// One paste into a fresh store: the stored text, and the number of records in it.
std::pair<QString, int> paste(const QStringList& links) {
    InstantStore store;
    BatchImporter importer(store.customs);
    auto importing = importer.batchImportServers(links.join(QLatin1Char('\n')), false, std::nullopt, true);
    const ImportResult result = testkit::await(std::move(importing), std::chrono::minutes(5));
    const QString text =
        store.prefs.getString(QString::fromLatin1(CustomServerStore::kStoreKey)).value_or(QString());
    return {text, result.added};
}

// The stored records with each configuration placed into a copy of the template tree, written out.
QString treeText(const QString& stored, const Json& templ) {
    std::vector<Json> records = decodeJsonMapList(stored);
    for (Json& record : records) {
        const auto link = parseShareLink(QString::fromStdString(record["shareLink"].get<std::string>()));
        Json config = copyConfigTemplate(templ);
        placeNodeOutbound(config, *link);
        record["v2rayConfig"] = std::move(config);
    }
    return QString::fromStdString(libraryText(records));
}

// Each link's node configuration text as the program writes it into a record: the link read, its
// outbound pruned, and the template's two written-out pieces around it; or (tree) the outbound placed
// into a copy of the template tree and written out whole, as every configuration was built before.
// The texts' total size, and through `texts` each text when asked.
std::size_t configurations(const QStringList& links, const NodeConfigWriter& writer, const Json* templ,
                           std::vector<std::string>* texts = nullptr) {
    std::size_t bytes = 0;
    std::string out;
    for (const QString& text : links) {
        const auto link = parseShareLink(text);
        if (!link)
            continue;
        out.clear();
        if (templ) {
            Json config = copyConfigTemplate(*templ);
            placeNodeOutbound(config, *link);
            out = config.dump(-1, ' ', false, Json::error_handler_t::replace);
        } else {
            writer.writeConfiguration(out, prunedOutbound(*link), Json::error_handler_t::replace);
        }
        bytes += out.size();
        if (texts)
            texts->push_back(out);
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList links = corpus(10000);
    const Json templ = QCoro::waitFor(loadConfigTemplate());
    const NodeConfigWriter writer(templ);
    // The check's ids come from a clock that stands still, the figures' from the program's own.
    const platform::ManualClock stillClock(QDateTime::currentDateTimeUtc());

    // The program's text must be the tree's before any figure counts.
    {
        NodeIdGenerator programIds = sameIds(stillClock);
        NodeIdGenerator treeIds = sameIds(stillClock);
        if (storedText(links, programIds, writer, nullptr) != storedText(links, treeIds, writer, &templ)) {
            std::fprintf(stderr, "bench_outbounds: the stored text differs from the tree's\n");
            return 1;
        }
    }
    {
        std::vector<std::string> program;
        std::vector<std::string> tree;
        configurations(links, writer, nullptr, &program);
        configurations(links, writer, &templ, &tree);
        if (program != tree || int(program.size()) != int(links.size())) {
            std::fprintf(stderr, "bench_outbounds: a node configuration differs from the tree's\n");
            return 1;
        }
    }
    constexpr int kPaste = 2000;
    std::vector<QStringList> pastes;
    for (int i = 0; i < links.size(); i += kPaste)
        pastes.push_back(links.mid(i, kPaste));
    for (const QStringList& piece : pastes) {
        const auto [stored, count] = paste(piece);
        if (count != int(piece.size()) || stored != treeText(stored, templ)) {
            std::fprintf(stderr,
                         "bench_outbounds: %d of %d pasted links stored, or the stored text differs from the "
                         "tree's\n",
                         count, int(piece.size()));
            return 1;
        }
    }

    // The ways round by round in turn, so that a busy spell of the machine meets each.
    constexpr int kWays = 5;
    constexpr int kRounds = 3 * kWays;
    // The program's records, the tree's records, whole pastes, the program's node configurations,
    // the tree's node configurations.
    double seconds[kWays] = {0, 0, 0, 0, 0};
    int counted[kWays] = {0, 0, 0, 0, 0};
    std::size_t bytes = 0;
    std::size_t configBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int way = round % kWays;
        const double start = cpuSeconds();
        if (way >= 3) {
            configBytes = configurations(links, writer, way == 4 ? &templ : nullptr);
            counted[way] += int(links.size());
        } else if (way == 2) {
            for (const QStringList& piece : pastes)
                counted[way] += paste(piece).second;
        } else {
            NodeIdGenerator ids(platform::defaultClock());
            bytes = storedText(links, ids, writer, way == 1 ? &templ : nullptr).size();
            counted[way] += int(links.size());
        }
        seconds[way] += cpuSeconds() - start;
    }
    const double configsPerSecond = counted[3] / seconds[3];
    std::printf("bench_outbounds: %d share links to node configuration text through the program's functions "
                "in %.3f CPU s = %.0f node configurations/s (aim > 50000; placed into a copy of the template "
                "tree and written out whole, as before: %.0f/s), %.1f KB average configuration\n",
                counted[3], seconds[3], configsPerSecond, counted[4] / seconds[4],
                double(configBytes) / double(links.size()) / 1024.0);
    std::printf("bench_outbounds: the whole records of a paste, checked and named, to stored text: %.0f/s "
                "(through the tree: %.0f/s); whole pastes of %d links into a fresh store: %.0f/s; %.1f KB "
                "average record, peak RSS %ld KB%s\n",
                counted[0] / seconds[0], counted[1] / seconds[1], kPaste, counted[2] / seconds[2],
                double(bytes) / double(links.size()) / 1024.0, peakMemoryKiB(),
                configsPerSecond > 50000 ? "" : "  BELOW AIM");
    return 0;
}
