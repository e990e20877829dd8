/*
 * Shows a list of text runs as escaped HTML in a QTextDocument and paints that document directly,
 * so nothing can be edited or selected. The document is laid out again at the widget's width
 * whenever the text, size or font changes, while the size hints measure clones so the shown layout
 * stays as it is. A press records the link under the mouse, and the release opens it only when the
 * same link is under the mouse again. Opening goes through the scheme check, then the delegate,
 * then the opener.
 */
#include "widgets/KXClickableURLTextField.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include "foundation/QVRLog.h"

namespace tavi {

namespace {

QString escaped(const std::string& text) {
    // Escaping first makes any markup in a run show as literal text; newlines become <br> because
    // HTML would otherwise fold them into spaces.
    return QString::fromStdString(text).toHtmlEscaped().replace('\n', "<br>");
}

QString htmlOf(const AttributedText& text) {
    QString html;
    for (const TextRun& run : text) {
        if (run.link.empty()) {
            html += escaped(run.text);
        } else {
            // The link is escaped as well, so a quote in it cannot end the href attribute early.
            html += "<a href=\"" + escaped(run.link) + "\">" + escaped(run.text) + "</a>";
        }
    }
    return html;
}

}  // namespace

KXClickableURLTextField::KXClickableURLTextField(QWidget* parent)
    : QWidget(parent), opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    // A zero margin puts the text at the widget's top-left, so widget points can be passed to
    // anchorAt unchanged.
    storage_.setDocumentMargin(0);
    storage_.setDefaultFont(font());
    // Tracking is needed so move events arrive with no button held, which lets the cursor change
    // over links.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

KXClickableURLTextField::~KXClickableURLTextField() = default;

void KXClickableURLTextField::setAttributedStringValue(const AttributedText& text) {
    storage_.setHtml(htmlOf(text));
    layOut();
    updateGeometry();
    update();
}

void KXClickableURLTextField::setStringValue(const std::string& text) {
    // The text becomes one run with an empty link, so it is drawn as plain text.
    setAttributedStringValue({{text, ""}});
}

bool KXClickableURLTextField::isOpenableURL(const QUrl& url) {
    QString scheme = url.scheme().toLower();
    // The scheme is lowercased first, so "HTTPS" passes; a "file" or "javascript" link is refused.
    return url.isValid() && (scheme == "http" || scheme == "https" || scheme == "mailto");
}

QUrl KXClickableURLTextField::urlAtPoint(const QPoint& point) const {
    if (storage_.isEmpty() || !rect().contains(point)) return {};
    QString anchor = storage_.documentLayout()->anchorAt(point);
    return anchor.isEmpty() ? QUrl() : QUrl(anchor);
}

std::unique_ptr<QMenu> KXClickableURLTextField::menuForPoint(const QPoint& point) {
    QUrl url = urlAtPoint(point);
    // Returns nullptr when copying is off or no link is under the point, so contextMenuEvent falls
    // back to the base handler.
    if (!canCopyURLs_ || url.isEmpty()) return nullptr;
    auto menu = std::make_unique<QMenu>(tr("Copy URL"));
    QAction* copy = menu->addAction(tr("Copy URL"));
    copy->setData(url);
    // The URL is captured by value, so the action copies the link that was under the point when
    // the menu was made.
    connect(copy, &QAction::triggered, this, [url] { copyURL(url); });
    return menu;
}

void KXClickableURLTextField::copyURL(const QUrl& url) {
    auto* data = new QMimeData;
    data->setUrls({url});
    data->setText(url.toString(QUrl::FullyEncoded));
    // The clipboard takes ownership of the mime data.
    QGuiApplication::clipboard()->setMimeData(data);
}

QSize KXClickableURLTextField::sizeHint() const {
    std::unique_ptr<QTextDocument> measure(storage_.clone());
    // A width of -1 turns wrapping off, so idealWidth is the width of the longest unwrapped line.
    measure->setTextWidth(-1);
    return QSize(static_cast<int>(std::ceil(measure->idealWidth())),
                 static_cast<int>(std::ceil(measure->size().height())));
}

QSize KXClickableURLTextField::minimumSizeHint() const {
    // At least one line high; any width is allowed, since the text can wrap.
    return QSize(0, fontMetrics().height());
}

int KXClickableURLTextField::heightForWidth(int width) const {
    std::unique_ptr<QTextDocument> measure(storage_.clone());
    measure->setTextWidth(width);
    return static_cast<int>(std::ceil(measure->size().height()));
}

void KXClickableURLTextField::layOut() {
    storage_.setTextWidth(width());
}

void KXClickableURLTextField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    // The document paints with the Text role; mapping it to WindowText gives the colour of an
    // ordinary label instead of an edit field.
    context.palette.setColor(QPalette::Text, palette().color(QPalette::WindowText));
    storage_.documentLayout()->draw(&painter, context);
}

void KXClickableURLTextField::resizeEvent(QResizeEvent* event) {
    layOut();
    QWidget::resizeEvent(event);
}

void KXClickableURLTextField::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        // The document's default font follows the widget's font, which is why the layout and
        // geometry are refreshed.
        storage_.setDefaultFont(font());
        layOut();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void KXClickableURLTextField::mousePressEvent(QMouseEvent* event) {
    clickedURL_ = urlAtPoint(event->position().toPoint());
    QWidget::mousePressEvent(event);
}

void KXClickableURLTextField::mouseReleaseEvent(QMouseEvent* event) {
    QUrl url = urlAtPoint(event->position().toPoint());
    // Pressing on link A and releasing on link B opens nothing. The recorded link is cleared on
    // every release.
    if (!url.isEmpty() && url == clickedURL_) openURL(url);
    clickedURL_.clear();
    QWidget::mouseReleaseEvent(event);
}

void KXClickableURLTextField::mouseMoveEvent(QMouseEvent* event) {
    bool overLink = !urlAtPoint(event->position().toPoint()).isEmpty();
    setCursor(overLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

void KXClickableURLTextField::contextMenuEvent(QContextMenuEvent* event) {
    if (std::unique_ptr<QMenu> menu = menuForPoint(event->pos())) {
        // exec blocks until the menu closes; the menu is destroyed when this scope ends.
        menu->exec(event->globalPos());
    } else {
        QWidget::contextMenuEvent(event);
    }
}

void KXClickableURLTextField::openURL(const QUrl& url) {
    if (!isOpenableURL(url)) {
        // A refused scheme is only logged; the delegate is not asked.
        QVRLogInfo("Not opening a link of scheme \"%s\"", url.scheme().toUtf8().constData());
        return;
    }
    // When the delegate handles the link, the opener is skipped. The opener's return value is not
    // used.
    if (delegate_ && delegate_->textFieldOpenURL(this, url)) return;
    opener_(url);
}

}  // namespace tavi
