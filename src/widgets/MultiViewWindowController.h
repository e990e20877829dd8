#pragma once

#include <QObject>
#include <QSettings>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "widgets/MultiViewWindowClient.h"

class QAction;
class QActionGroup;
class QMainWindow;
class QToolBar;

namespace tavi {

// A toolbar window whose toolbar items switch between panes. Subclasses name the panes, their
// class names and the default pane; each pane is made on first use from the factory registered
// under its class name (initWithToolbarItem:toolbar:) and lives as long as the window. Showing
// a pane sizes the window's content to the pane's view plus the toolbar, keeping the window's
// top edge; a fixed pane fixes the window's size, a resizable one remembers its view's size in
// the user's settings under "<resizing identifier>PaneSize" as "{width, height}".
//
// Main thread only. The window is made by setUp() and owned by the controller.
class MultiViewWindowController : public QObject {
  public:
    using PaneFactory = std::function<std::unique_ptr<MultiViewWindowClient>(QAction* toolbarItem,
                                                                            QToolBar* toolbar)>;

    // settings: the user's defaults (not owned; outlives the controller).
    explicit MultiViewWindowController(QSettings* settings);
    ~MultiViewWindowController() override;

    // Makes the window and its toolbar and shows the default pane.
    void setUp();
    QMainWindow* window() const { return window_.get(); }

    // Registers how the pane class `className` is made.
    void registerPaneClass(const std::string& className, PaneFactory factory);

    // Shows a pane; "" shows the default pane.
    void switchToPaneWithIdentifier(const std::string& identifier);
    // The pane made for an identifier, or nullptr.
    MultiViewWindowClient* controllerWithIdentifier(const std::string& identifier) const;
    MultiViewWindowClient* currentPane() const { return currentPane_; }

    // The toolbar's height while it is visible, else 0.
    int toolbarHeight() const;

    // The "{width, height}" text of a size and back; a text that is no size gives (0, 0).
    static std::string stringFromSize(const QSize& size);
    static QSize sizeFromString(const std::string& text);

  protected:
    // The hooks of a subclass.
    virtual std::vector<std::string> controllerIdentifiers() const = 0;
    virtual std::vector<std::string> defaultToolbarItems() const = 0;
    virtual std::map<std::string, std::string> controllerClasses() const = 0;
    virtual std::string nibName() const = 0;
    virtual std::string toolbarIdentifier() const = 0;
    virtual std::string defaultPaneIdentifier() const = 0;

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QAction* toolbarItem(const std::string& identifier);
    void switchPanes();
    void placeView(MultiViewWindowClient* pane, const QSize& contentSize);
    void rememberPaneSize();

    QSettings* settings_;
    std::unique_ptr<QMainWindow> window_;
    QToolBar* toolbar_ = nullptr;
    QWidget* preferencesBox_ = nullptr;
    QActionGroup* items_ = nullptr;
    std::vector<std::string> toolbarItemIdentifiers_;
    std::map<std::string, std::string> controllerClasses_;
    std::map<std::string, PaneFactory> factories_;
    std::map<std::string, std::unique_ptr<MultiViewWindowClient>> controllers_;
    std::map<std::string, QAction*> actions_;
    MultiViewWindowClient* currentPane_ = nullptr;
};

}  // namespace tavi
