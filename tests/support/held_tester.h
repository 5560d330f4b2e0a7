#pragma once
// Latency runs that stay at one wait until they are stopped: the kit's fake core starts and the run
// then waits in a warm-up of a minute, which only a stop (or the run's end) cuts short. A test
// holds a real-connection test there to leave its page or close its dialog meanwhile.
//
//   options.realTestTesters = heldTesters(dir.filePath(QStringLiteral("core")));
//   QVERIFY(options.realTestTesters);     // empty when the core could not be placed
#include "latency/batch_node_tester.h"
#include "support/core_kit/core_kit.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

namespace tarnix::testkit {

// Testers whose core is the fake one, placed under dir; an empty factory when it cannot be placed.
inline std::function<std::unique_ptr<BatchNodeTester>()> heldTesters(const QString& dir) {
    if (!corekit::placeCore(dir, corekit::fakeCorePath()))
        return {};
    return [dir] {
        BatchNodeTester::Deps deps;
        deps.corePath = dir + QStringLiteral("/xray/xray");
        deps.configDir = dir + QStringLiteral("/private");
        BatchNodeTester::Timings t;
        t.warmUp = std::chrono::seconds(60);
        return std::make_unique<BatchNodeTester>(deps, t);
    };
}

} // namespace tarnix::testkit
