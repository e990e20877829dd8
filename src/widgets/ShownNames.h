#pragma once

#include <QString>
#include <string_view>

namespace tavi {

// File names as the windows show them: a name is data, never markup, a line break or a reordering.
// Control characters, line separators and bidirectional controls are written as escapes, and a
// backslash as "\\" (stringForShowingName), so a name holding a line feed shows whole in a row
// of a browser, with "\n" where the line feed is, and no two names show alike; labels that
// show names are plain text (Qt::PlainText), and a tool tip, which Qt would read as markup when
// it looks like some, is made of the escaped text.
class ShownNames {
  public:
    static QString name(std::string_view name);
    // The name without its folders.
    static QString lastPathComponent(std::string_view path);
    // A tool tip that shows the path as it is, markup and runs of spaces included.
    static QString toolTip(std::string_view path);
};

}  // namespace tavi
