// tavi-gallery: shows the widget kit, the history window over a sample history.db, the
// preferences window over a sample state.db and the backup-set editor on a folder set of
// /usr, so these windows can be seen before the applications that open them. Not
// installed.
//
//   tavi-gallery [kit] [history] [preferences [General|Scheduling|Bandwidth]] [set-editor]
//   tavi-gallery stale-warning
//
// With no argument every window opens. Without TAVI_ROOT the samples go into a temporary
// folder that is removed at exit. stale-warning writes no samples: the status application's
// controller, over the TAVI_ROOT's databases and the backup service on the system bus, runs
// its stale-backup check at once instead of 600 s after its start.
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "GalleryFixtures.h"
#include "GalleryWindow.h"
#include "config/BackupSetEditorController.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "model/FilesystemBackupSet.h"
#include "model/HistoryEntry.h"
#include "status/StatusAppContext.h"
#include "status/StatusAppController.h"
#include "widgets/BackupServiceBusControl.h"
#include "widgets/HistoryWindowController.h"
#include "widgets/PreferencesController.h"
#include "widgets/QtDelayedCalls.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/ScreenshotProbe.h"
#include "widgets/StatusApplication.h"
#include "widgets/ValueTransformer.h"

using namespace tavi;

namespace {

// A temporary TAVI_ROOT for the samples, when none is given.
class SampleRoot {
  public:
    SampleRoot() {
        if (getenv("TAVI_ROOT")) return;
        std::string pattern = std::filesystem::temp_directory_path() / "tavi-gallery-XXXXXX";
        if (!mkdtemp(pattern.data())) return;
        path_ = pattern;
        setenv("TAVI_ROOT", path_.c_str(), 1);
    }
    ~SampleRoot() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

  private:
    std::string path_;
};

// The deployment's error link when there is one, else a placeholder of the same shape.
void setErrorLink() {
    try {
        HistoryEntry::setErrorInformationFormat(DeploymentSettings::current()->errorLinkFormat());
    } catch (const QVRException&) {
        HistoryEntry::setErrorInformationFormat("https://errors.example.invalid/error/%@?os=linux");
    }
}

// The status application's stale-backup warning, without its tray item.
int staleWarning(QApplication& app) {
    QtDelayedCalls delayedCalls;
    QSettings settings(QString(getenv("TAVI_ROOT")) + "/gallery.ini", QSettings::IniFormat);
    StatusAppContext context = StatusAppContext::standard(delayedCalls, settings);
    context.systemTrayAvailable = [] { return false; };
    StatusAppController controller(std::move(context));
    controller.start();
    QTimer::singleShot(0, &app, [&controller] { controller.checkStaleBackup(); });
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    SampleRoot root;
    QApplication app(argc, argv);
    ValueTransformer::registerKitTransformers();
    QtRunLoopAdapter::install();
    ScreenshotProbe::installIfRequested();
    if (app.arguments().value(1) == "stale-warning") return staleWarning(app);
    GalleryFixtures::writeIfMissing();
    setErrorLink();

    QStringList shown = app.arguments().mid(1);
    if (shown.isEmpty()) shown = {"kit", "history", "preferences"};
    QSettings settings(QString(getenv("TAVI_ROOT")) + "/gallery.ini", QSettings::IniFormat);
    QtDelayedCalls delayedCalls;
    BackupServiceBusControl service;
    StatusApplication statusApplication;
    PreferencesContext context{[] { return Configuration::configuration(); }, &service,
                               &delayedCalls, &statusApplication};

    std::unique_ptr<GalleryWindow> kit;
    std::unique_ptr<HistoryWindowController> history;
    std::unique_ptr<PreferencesController> preferences;
    std::unique_ptr<BackupSetEditorController> setEditor;
    for (int i = 0; i < shown.size(); ++i) {
        if (shown[i] == "kit") {
            kit = std::make_unique<GalleryWindow>();
            kit->show();
        } else if (shown[i] == "history") {
            history = std::make_unique<HistoryWindowController>(HistoryStore::open(), &delayedCalls,
                                                                &settings);
            history->showWindow();
        } else if (shown[i] == "preferences") {
            preferences = std::make_unique<PreferencesController>(context, &settings);
            if (i + 1 < shown.size() && shown[i + 1][0].isUpper()) {
                preferences->switchToPaneWithIdentifier(shown[++i].toStdString());
            }
            preferences->window()->show();
        } else if (shown[i] == "set-editor") {
            BackupSetEditorController::Context editorContext;
            editorContext.delayedCalls = &delayedCalls;
            editorContext.makeConfiguration = [] { return Configuration::configuration(); };
            setEditor = std::make_unique<BackupSetEditorController>(
                std::make_shared<FilesystemBackupSet>(-1, "System Files",
                                                      std::vector<std::string>{"/usr"}, true),
                std::move(editorContext));
            setEditor->window()->show();
        }
    }
    return app.exec();
}
