#pragma once
// Small helpers shared by the engine tests: a fixed list of server groups (the node sources are
// not part of these tests) and the custom node configuration the builder starts from.
#include "engine/server_group_source.h"

#include <QFile>
#include <QString>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tarnix::testkit {

using Json = nlohmann::ordered_json;

class StaticGroups : public ServerGroupSource {
public:
    std::vector<Json> groups;
    bool fallback = false;
    int randomCalls = 0;
    std::vector<Json> getGroups() override { return groups; }
    std::optional<Json> randomGroup() override {
        ++randomCalls;
        if (groups.empty())
            return std::nullopt;
        return groups.back(); // deterministic stand-in for a uniform pick
    }
    bool usingFallback() const override { return fallback; }
};

inline Json readJsonFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(f.readAll().toStdString(), nullptr, false);
}

inline QString goldenDir() {
    return QStringLiteral(TARNIX_SOURCE_DIR "/tests/engine/golden");
}

} // namespace tarnix::testkit
