#pragma once

#include <QSize>
#include <string>

class QWidget;

namespace tavi {

// A pane of a MultiViewWindowController: it supplies a view and what its toolbar item shows.
// The frame makes each pane once, through the factory registered under the pane's class name,
// and keeps it as long as the window. Main thread only.
class MultiViewWindowClient {
  public:
    virtual ~MultiViewWindowClient() = default;

    virtual QWidget* contentView() = 0;
    // The pane is about to be hidden / shown.
    virtual void switchFromView() {}
    virtual void switchToView() {}
    virtual std::string identifier() const = 0;
    virtual std::string label() const = 0;
    // An image name of share/tavi.
    virtual std::string image() const = 0;
    // The window title while the pane is shown.
    virtual std::string title() const = 0;
    virtual std::string toolTip() const = 0;
    virtual bool isResizable() const = 0;
    // The smallest view size of a resizable pane.
    virtual QSize minSize() const = 0;
    // Panes with the same resizing identifier share one remembered size.
    virtual std::string resizingIdentifier() const = 0;
};

}  // namespace tavi
