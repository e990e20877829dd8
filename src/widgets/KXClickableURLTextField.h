#pragma once

#include <QTextDocument>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;

namespace tavi {

class KXClickableURLTextField;

// Asked before a clicked link is opened; answers true when it handled the link itself.
class KXClickableURLTextFieldDelegate {
  public:
    virtual ~KXClickableURLTextFieldDelegate() = default;
    virtual bool textFieldOpenURL(KXClickableURLTextField* field, const QUrl& url) = 0;
};

// One run of a label's text; a run with a link is drawn as a link and can be clicked.
struct TextRun {
    std::string text;
    std::string link;  // empty: plain text
};
using AttributedText = std::vector<TextRun>;

// A read-only label whose link runs are clickable. Its text is never editable or selectable,
// and always shown as the given text: runs are HTML-escaped, so no markup in them takes
// effect. A link opens only when the mouse goes down and up on the same link, and only for the
// http, https and mailto schemes; the delegate is asked first, then the desktop opens it. The
// context menu offers "Copy URL" over a link when canCopyURLs is on (off by default).
// Main thread only.
class KXClickableURLTextField : public QWidget {
  public:
    using URLOpener = std::function<bool(const QUrl&)>;

    explicit KXClickableURLTextField(QWidget* parent = nullptr);
    ~KXClickableURLTextField() override;

    void setAttributedStringValue(const AttributedText& text);
    // The text without links.
    void setStringValue(const std::string& text);
    // The text as shown, without markup.
    QString plainText() const { return storage_.toPlainText(); }

    void setCanCopyURLs(bool canCopy) { canCopyURLs_ = canCopy; }
    bool canCopyURLs() const { return canCopyURLs_; }
    // Not owned; nullptr for none.
    void setDelegate(KXClickableURLTextFieldDelegate* delegate) { delegate_ = delegate; }
    // What opens a link nobody handled; QDesktopServices by default.
    void setURLOpener(URLOpener opener) { opener_ = std::move(opener); }

    static bool isOpenableURL(const QUrl& url);
    // The link under a point of the widget; empty when there is none.
    QUrl urlAtPoint(const QPoint& point) const;
    // The context menu for a point, or nullptr when it offers nothing.
    std::unique_ptr<QMenu> menuForPoint(const QPoint& point);
    // Puts the URL on the clipboard, as a URL and as its text.
    static void copyURL(const QUrl& url);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void openURL(const QUrl& url);
    void layOut();

    QTextDocument storage_;
    QUrl clickedURL_;
    bool canCopyURLs_ = false;
    KXClickableURLTextFieldDelegate* delegate_ = nullptr;
    URLOpener opener_;
};

}  // namespace tavi
