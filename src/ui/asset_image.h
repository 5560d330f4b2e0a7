#pragma once
// Pictures of the program's own resources.
class QImageReader;

namespace tarnix::ui {

// Sets a reader of a picture of the program's own resources to the reader of the format its file name
// ends in (".png", ".webp", ...). A reader left to find the format asks every installed image plugin
// first, loading each with its libraries (about 1 MB that stays for the rest of the run), even for a
// PNG that needs none of them.
void readByFileNameFormat(QImageReader& reader);

} // namespace tarnix::ui
