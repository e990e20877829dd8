#pragma once

#include <string>
#include <vector>

namespace tavi {

// File names that any user who can write into a selected folder may choose, each holding what a
// log reader, a terminal or Qt would obey if it were shown raw. None holds a "/", so each is a
// file's name.
struct HostileName {
    const char* what;
    std::string name;
};

inline const std::vector<HostileName>& hostileNames() {
    static const std::vector<HostileName> names{
        {"a line feed and a forged log line",
         "report\n2026-01-02 03:04:05.678 TaviBackup[1] Finished backup (Success)"},
        {"window title by OSC 0 ended by BEL", "\x1b]0;owned\x07title.txt"},
        {"window title by OSC 2 ended by ST", "\x1b]2;owned\x1b\\name.txt"},
        {"clipboard by OSC 52", "\x1b]52;c;cm0gLXJmIH4K\x07clip.txt"},
        {"screen cleared by CSI", "\x1b[2J\x1b[Hclear.txt"},
        {"a bell", "ring\x07.txt"},
        {"C1 CSI, OSC and ST as UTF-8",
         std::string("c1\xc2\x9b") + "2J\xc2\x9d" + "0;t\xc2\x9c.txt"},
        {"carriage return, tab and DEL", "over\rwrite\tdel\x7f.txt"},
        {"markup", "<font size=7 color=red>x"},
        {"a byte that is not UTF-8", "byte\xff.txt"},
    };
    return names;
}

// The first control character in `text` apart from line feeds: a C0 byte, DEL, or a C1
// character in UTF-8; npos when there is none.
inline size_t firstControlCharacter(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) return i;
    }
    return std::string::npos;
}

}  // namespace tavi
