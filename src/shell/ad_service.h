#pragma once
// The ads' provider slot of the root. It holds no ads yet; the ad flow fills it in.
#include <QObject>

namespace tarnix {

class AdService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void dispose() {}

Q_SIGNALS:
    void changed();
};

} // namespace tarnix
