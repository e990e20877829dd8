/*
 * Lets an outside process inspect and photograph the running application over a local socket, when
 * an environment variable names the socket path. Each line received is one request made of
 * space-separated words: a verb, usually an object name, then arguments. Each request gets one
 * reply line starting with "ok" or "error". Objects are found by name across the top-level
 * windows, actions are resolved to their toolbar buttons, and positions are given in global screen
 * coordinates. While the probe is installed, logging is cut to errors and Qt's critical messages
 * are logged as errors.
 */
#include "widgets/ScreenshotProbe.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QToolBar>
#include <QWidget>

#include "foundation/QVRLog.h"
#include "widgets/KXClickableURLTextField.h"

namespace tavi {

namespace {

// The first match wins, in top-level window order. A window's own name is checked before its
// descendants, and widgets are searched before actions.
QObject* findNamed(const QString& name) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == name) return top;
        if (auto* widget = top->findChild<QWidget*>(name)) return widget;
        if (auto* action = top->findChild<QAction*>(name)) return action;
    }
    return nullptr;
}

// The widget that shows an object: itself, or the toolbar button of an action.
QWidget* widgetOf(QObject* object) {
    // An action that is on no toolbar yields nullptr, which answer reports as "not shown".
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget;
    auto* action = qobject_cast<QAction*>(object);
    if (!action) return nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QToolBar* toolbar : top->findChildren<QToolBar*>()) {
            if (QWidget* button = toolbar->widgetForAction(action)) return button;
        }
    }
    return nullptr;
}

QString textOf(QObject* object) {
    // The order of these checks matters: the specific types come first, and the plain widget's
    // window title is the last resort.
    if (auto* label = qobject_cast<QLabel*>(object)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(object)) return button->text();
    if (auto* field = dynamic_cast<KXClickableURLTextField*>(object)) return field->plainText();
    if (auto* combo = qobject_cast<QComboBox*>(object)) return combo->currentText();
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(object)) return spin->text();
    if (auto* action = qobject_cast<QAction*>(object)) return action->text();
    // A progress bar reports its value as a number, for example "42".
    if (auto* bar = qobject_cast<QProgressBar*>(object)) return QString::number(bar->value());
    // Any mode other than Normal reports only the length, so "secret" reads as 6.
    if (auto* field = qobject_cast<QLineEdit*>(object)) {
        // A password field tells only its length.
        return field->echoMode() == QLineEdit::Normal ? field->text()
                                                      : QString::number(field->text().size());
    }
    if (auto* widget = qobject_cast<QWidget*>(object)) return widget->windowTitle();
    return {};
}

// Replies in the form "ok 640 400".
QString point(const QPoint& global) {
    return QString("ok %1 %2").arg(global.x()).arg(global.y());
}

// Qt's own complaints count as much as the program's: criticals become error lines.
void forwardQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // This handler replaces Qt's default output, so debug, info and warning messages are dropped.
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        QVRLogError("Qt: %s", message.toUtf8().constData());
    }
}

}  // namespace

void ScreenshotProbe::installIfRequested() {
    // Without the variable nothing is installed and the application runs as usual.
    QByteArray path = qgetenv(kSocketVariable);
    if (path.isEmpty()) return;
    QVRLogSetPriority(QVRLogLevelError);
    qInstallMessageHandler(forwardQtMessage);
    // The constructor parents the probe to the application, which owns it.
    new ScreenshotProbe(QString::fromLocal8Bit(path));
}

ScreenshotProbe::ScreenshotProbe(const QString& path)
    : QObject(QCoreApplication::instance()), server_(new QLocalServer(this)) {
    // Only the current user may connect to the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // After a failed listen the probe stays alive but serves nothing.
    if (!server_->listen(path)) {
        QVRLogError("Probe cannot listen on %s", path.toUtf8().constData());
        return;
    }
    // Each signal drains every pending connection, so several clients can be waiting at once.
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) serve(socket);
    });
}

void ScreenshotProbe::serve(QLocalSocket* socket) {
    // The socket deletes itself when the client disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // Only complete lines are answered; a partial line waits for the next readyRead. Several
        // lines in one read are answered in order.
        while (socket->canReadLine()) {
            QString request = QString::fromUtf8(socket->readLine()).trimmed();
            socket->write(answer(request).toUtf8() + "\n");
            socket->flush();
            // Quitting is queued, so the reply is written and flushed before the application
            // starts to quit.
            if (request == "quit") QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
        }
    });
}

QString ScreenshotProbe::answer(const QString& request) {
    // Repeated spaces are skipped, so "text  name" splits into two words.
    QStringList words = request.split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return "error empty request";
    const QString& verb = words[0];
    // quit needs no name; the quit itself is queued by the caller in serve.
    if (verb == "quit") return "ok";
    if (words.size() < 2) return "error missing name";
    QObject* object = findNamed(words[1]);
    if (!object) return "error no object " + words[1];
    // text works even for objects that are hidden or have no widget. The checks that follow grow
    // stricter: the object must be found, then have a widget, then be visible.
    if (verb == "text") return "ok " + textOf(object);
    QWidget* widget = widgetOf(object);
    if (!widget) return "error not shown " + words[1];
    // title works even when the widget is hidden.
    if (verb == "title") return "ok " + widget->window()->windowTitle();
    if (!widget->isVisible()) return "error hidden " + words[1];
    if (verb == "where") return point(widget->mapToGlobal(widget->rect().center()));
    // The form is "where-row NAME ROW [COLUMN]": "where-row list 2 1" asks for the centre of row
    // 2, column 1, and without the last word the column is 0.
    if (verb == "where-row" && (words.size() == 3 || words.size() == 4)) {
        auto* view = qobject_cast<QAbstractItemView*>(widget);
        if (!view || !view->model()) return "error not a table " + words[1];
        // A row under the view's root, which a column of a column view has of its own.
        const int column = words.size() == 4 ? words[3].toInt() : 0;
        QModelIndex index = view->model()->index(words[2].toInt(), column, view->rootIndex());
        QRect row = view->visualRect(index);
        // An index past the end, or a cell with no visible area, gives an empty rect.
        if (row.isEmpty()) return "error no row " + words[2];
        return point(view->viewport()->mapToGlobal(row.center()));
    }
    // Replies with the native id of the widget's top-level window.
    if (verb == "window-id") return "ok " + QString::number(widget->window()->winId());
    // The forms are "grab NAME FILE" or "grab NAME FILE LEFT RIGHT TOP BOTTOM". For example, "1 1
    // 30 1" adds 1 pixel left and right, 30 on top and 1 below the window's geometry.
    if (verb == "grab" && (words.size() == 3 || words.size() == 7)) {
        QWidget* window = widget->window();
        // The frame as the window manager reports it, when given: Qt may learn it late.
        QRect frame = words.size() == 7
                          ? window->geometry().marginsAdded(QMargins(
                                words[3].toInt(), words[5].toInt(), words[4].toInt(), words[6].toInt()))
                          : window->frameGeometry();
        // Window id 0 grabs that rectangle from the screen itself, so anything covering the window
        // is captured too.
        QPixmap image = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                     frame.height());
        // The image is always saved as PNG, whatever the file name's suffix. The reply gives the
        // grabbed image's width and height.
        if (!image.save(words[2], "PNG")) return "error cannot save " + words[2];
        return QString("ok %1 %2").arg(image.width()).arg(image.height());
    }
    // This reply is also reached by where-row or grab with the wrong number of words.
    return "error unknown request " + request;
}

}  // namespace tavi
