#pragma once
// The app downloads' provider slot of the root. Nothing is downloaded yet.
#include <QObject>

namespace tarnix {

class DownloadProvider : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void dispose() {}

Q_SIGNALS:
    void changed();
};

} // namespace tarnix
