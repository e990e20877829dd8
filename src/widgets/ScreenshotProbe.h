#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QWidget;

namespace tavi {

// Lets scripts/screenshots look into a running desktop program: where a named widget is on the
// screen (so the script can click it with the X server's own input), what text it shows, a
// window's title, and a capture of a window with its frame from the X server. Only when the
// environment names a socket path in TAVI_PROBE_SOCKET; it then also keeps the log to errors,
// so any line a program writes is one that fails the capture.
//
// One request a line, one answer a line ("ok ..." or "error ..."):
//   where NAME | where-row NAME ROW [COLUMN] | text NAME | title NAME | window-id NAME |
//   grab NAME PATH [LEFT RIGHT TOP BOTTOM] | quit
// NAME is a widget's or an action's object name; the text of a progress bar is its value, of a
// password field its length. window-id answers the X window of NAME's window; grab's four
// numbers are its frame's extents as the window manager sets them, which Qt may learn late.
// Main thread only.
class ScreenshotProbe : public QObject {
  public:
    static constexpr char kSocketVariable[] = "TAVI_PROBE_SOCKET";

    // Starts listening when the variable is set; call once the QApplication exists.
    static void installIfRequested();

  private:
    explicit ScreenshotProbe(const QString& path);
    void serve(QLocalSocket* socket);
    QString answer(const QString& request);

    QLocalServer* server_;
};

}  // namespace tavi
