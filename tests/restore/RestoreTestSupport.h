#pragma once

#include <gtest/gtest.h>

#include <QColumnView>
#include <QItemSelectionModel>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/SQLiteManifest.h"
#include "platform/desktop/DesktopNotificationClient.h"
#include "restore/FolderChooser.h"
#include "restore/RestoreBrowserModel.h"
#include "restore/RestoreFilesController.h"
#include "restore/RestoreWindow.h"
#include "support/RestoreFilePrinter.h"
#include "support/TestFiles.h"
#include "widgets/Alerts.h"

namespace tavi {

// The backup times of data/browse.manifest: the first two on 14 November 2023, the third ten
// minutes past midnight on the 15th (UTC, the time zone of the tests).
inline constexpr int64_t kFirstBackup = 1700000000;
inline constexpr int64_t kSecondBackup = 1700006000;
inline constexpr int64_t kThirdBackup = 1700007000;

inline std::string browseManifestText() {
    return readFile(std::string(TAVI_TEST_DATA_DIR) + "/browse.manifest");
}

// manifest.db at path with data/browse.manifest imported.
inline std::unique_ptr<SQLiteManifest> browseManifest(const std::string& path) {
    std::unique_ptr<SQLiteManifest> manifest = SQLiteManifest::open(path);
    if (manifest && !manifest->import(browseManifestText())) manifest.reset();
    return manifest;
}

// Selects the items at these paths in the browser, as clicks with Control would.
inline void selectInBrowser(RestoreFilesController& controller,
                            const std::vector<std::string>& paths) {
    QItemSelectionModel* selection = controller.window().fileBrowser()->selectionModel();
    selection->clearSelection();
    for (const std::string& path : paths) {
        PathNode::Ptr node = controller.rootPathNode()->nodeAtRelativePath(path);
        ASSERT_NE(node, nullptr) << path;
        selection->select(controller.browserModel().indexForNode(node.get()),
                          QItemSelectionModel::Select);
    }
}

// Every alert asked for, answered by `answer` (the default button when it is not set).
class FakeAlerts : public Alerts {
  public:
    struct Shown {
        std::string key, title, text, defaultButton, alternate;
    };
    Answer runAlert(const std::string& key, const std::string& title, const std::string& text,
                    const std::string& defaultButton, const std::string& alternate) override {
        shown.push_back({key, title, text, defaultButton, alternate});
        return answer ? answer(shown.back()) : Answer::Default;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> all;
        for (const Shown& alert : shown) all.push_back(alert.key);
        return all;
    }
    std::vector<Shown> shown;
    std::function<Answer(const Shown&)> answer;
};

class FakeFolderChooser : public FolderChooser {
  public:
    std::optional<std::string> chooseFolder(const std::string& start) override {
        starts.push_back(start);
        return folder;
    }
    std::optional<std::string> folder;
    std::vector<std::string> starts;
};

// Notifications as shown: "Title: text".
class RecordingNotificationClient : public DesktopNotificationClient {
  public:
    explicit RecordingNotificationClient(std::vector<std::string>& shown) : shown_(shown) {}
    void registerApplication(const std::string&, const std::vector<std::string>&,
                             const std::vector<std::string>&) override {}
    void notify(const std::string& title, const std::string& description,
                const std::string&) override {
        shown_.push_back(description.empty() ? title : title + ": " + description);
    }

  private:
    std::vector<std::string>& shown_;
};

}  // namespace tavi
