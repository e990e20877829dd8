#pragma once

#include <QString>
#include <string_view>

namespace tavi {

// File names as the windows show them: a name is data, never markup, a line break or a reordering.
// Control characters, line separators, bidirectional controls and every other character that
// draws nothing or passes for a space (format characters, default-ignorables such as U+200B,
// variation selectors, tag characters, Hangul fillers, spaces other than U+0020) are written as
// escapes, a blank at the end as "\x20", and a backslash as "\\" (stringForShowingName), so a
// name holding a line feed shows whole in a row of a browser, with "\n" where the line feed is,
// and no two names show alike. The one exception is a text in its composed and its decomposed
// form (NFC and NFD): both render alike and are shown as they render, since a decomposed accent
// is an ordinary name, not a disguise. Labels that show names are plain text (Qt::PlainText), and
// a tool tip, which Qt would read as markup when it looks like some, is made of the escaped text.
class ShownNames {
  public:
    static QString name(std::string_view name);
    // The name without its folders.
    static QString lastPathComponent(std::string_view path);
    // A tool tip that shows the path as it is, markup and runs of spaces included.
    static QString toolTip(std::string_view path);
};

}  // namespace tavi
