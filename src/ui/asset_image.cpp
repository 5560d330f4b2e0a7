/*
 * Forces a reader's format from its file name, which must be set beforehand: "A.PNG" gives "png".
 */
#include "ui/asset_image.h"

#include <QFileInfo>
#include <QImageReader>

namespace tarnix::ui {

void readByFileNameFormat(QImageReader& reader) {
    reader.setFormat(QFileInfo(reader.fileName()).suffix().toLower().toLatin1());
    reader.setAutoDetectImageFormat(false);
}

} // namespace tarnix::ui
