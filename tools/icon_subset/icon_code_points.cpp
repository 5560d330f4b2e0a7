// Prints, one "U+XXXX" a line, the characters the bundled icon font must keep: each icon's code point
// and the letters of its glyph name, so that the name still shapes to the glyph (the icon table's test
// checks both). The build cuts the package's font down to these with pyftsubset.
// Usage: tarnix_icon_code_points <output file>
#include "ui/icon_table.h"

#include <cstdio>
#include <set>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    std::set<char32_t> keep;
    for (const tarnix::ui::IconEntry& entry : tarnix::ui::iconTable()) {
        keep.insert(entry.codePoint);
        for (const char* c = entry.glyph; *c != '\0'; ++c)
            keep.insert(static_cast<unsigned char>(*c));
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    for (const char32_t codePoint : keep)
        std::fprintf(out, "U+%04X\n", static_cast<unsigned>(codePoint));
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    return std::fclose(out) == 0 && written ? 0 : 1;
}
