#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavi {

// File names that any user who can write into a selected folder may choose, each holding what a
// log reader, a terminal or Qt would obey if it were shown raw, or text that would show as another
// name's escape (the twins). None holds a "/", so each is a file's name, and no two are alike.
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
        // Split, or "\x07c" would be one byte and the sequence never ended.
        {"clipboard by OSC 52", "\x1b]52;c;cm0gLXJmIH4K\x07" "clip.txt"},
        {"screen cleared by CSI", "\x1b[2J\x1b[Hclear.txt"},
        {"a bell", "ring\x07.txt"},
        {"C1 CSI, OSC and ST as UTF-8",
         std::string("c1\xc2\x9b") + "2J\xc2\x9d" + "0;t\xc2\x9c.txt"},
        {"carriage return, tab and DEL", "over\rwrite\tdel\x7f.txt"},
        {"markup", "<font size=7 color=red>x"},
        {"a byte that is not UTF-8", "byte\xff.txt"},
        {"U+2028 LINE SEPARATOR and a forged second line",
         "report\u2028Backup failed: call +1 555 0100"},
        {"U+2029 PARAGRAPH SEPARATOR", "para\u2029graph.txt"},
        {"U+202E RIGHT-TO-LEFT OVERRIDE, a script shown as a picture", "invoice\u202Egpj.sh"},
        {"the other bidirectional controls",
         "bidi\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069.txt"},
        // Twins: a name whose text reads as another name's escape.
        {"a line feed", "a\nb.txt"},
        {"a backslash and n", "a\\nb.txt"},
        {"ESC", "esc\x1b.txt"},
        {"a backslash and x1B", "esc\\x1B.txt"},
        {"a backslash and xFF", "byte\\xFF.txt"},
        {"U+FFFD", "byte\uFFFD.txt"},
        {"0xfe", "byte\xfe.txt"},
        {"a percent escape of a line feed", "a%0Ab.txt"},
        // Twins of a plain name by a character that draws nothing or passes for a space.
        {"plain", "plain.txt"},
        {"U+200B ZERO WIDTH SPACE", "plain\u200B.txt"},
        {"U+FEFF ZERO WIDTH NO-BREAK SPACE", "\uFEFFplain.txt"},
        {"U+00AD SOFT HYPHEN", "pl\u00ADain.txt"},
        {"U+2060 WORD JOINER", "plain.\u2060txt"},
        {"U+200D ZERO WIDTH JOINER", "plain.txt\u200D"},
        {"U+E0041 TAG LATIN CAPITAL LETTER A", "plain.txt\U000E0041"},
        {"U+FE0F VARIATION SELECTOR-16", "plain.txt\uFE0F"},
        {"a backslash and U000E0041", "plain.txt\\U000E0041"},
        {"a space", "no break.txt"},
        {"U+00A0 NO-BREAK SPACE", "no\u00A0break.txt"},
        {"U+3164 HANGUL FILLER", "no\u3164break.txt"},
        {"a blank at the end", "no break.txt "},
        {"a backslash and x20 at the end", "no break.txt\\x20"},
    };
    return names;
}

// The characters of the table that draw nothing or pass for a space, and others like them.
inline const std::vector<std::string>& hiddenCharacters() {
    static const std::vector<std::string> characters{
        "\u00A0", "\u00AD", "\u034F", "\u115F", "\u1160", "\u1680", "\u180E",
        "\u2000", "\u200A", "\u200B", "\u200C", "\u200D", "\u202F", "\u205F",
        "\u2060", "\u2064", "\u3000", "\u3164", "\uFE00", "\uFE0F", "\uFEFF",
        "\uFFA0", "\uFFF9", "\U0001D173", "\U000E0001", "\U000E0041", "\U000E0100",
        "\U000E01EF"};
    return characters;
}

// The first character in `text` that a terminal or Qt obeys, apart from line feeds, or that hides
// itself: a C0 byte, DEL, a C1 character in UTF-8, U+2028, U+2029, a bidirectional control or
// one of hiddenCharacters(); npos when there is none.
inline size_t firstControlCharacter(const std::string& text) {
    static const std::vector<std::string> layout = [] {
        std::vector<std::string> characters{"\u061C", "\u200E", "\u200F", "\u2028", "\u2029",
                                            "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                                            "\u2066", "\u2067", "\u2068", "\u2069"};
        characters.insert(characters.end(), hiddenCharacters().begin(), hiddenCharacters().end());
        return characters;
    }();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) return i;
        for (const std::string& character : layout) {
            if (text.compare(i, character.size(), character) == 0) return i;
        }
    }
    return std::string::npos;
}

// Each two different names of the table, as `place` shows them (`shown`), show differently.
template <typename Shown>
void expectEachNameShownApart(const char* place, Shown shown) {
    std::map<std::string, std::string> whatShowsSo;
    for (const HostileName& hostile : hostileNames()) {
        const std::string text = shown(hostile.name);
        const auto [other, added] = whatShowsSo.emplace(text, hostile.what);
        EXPECT_TRUE(added) << place << ": " << hostile.what << " shows as " << other->second
                           << ": " << ::testing::PrintToString(text);
    }
}

}  // namespace tavi
