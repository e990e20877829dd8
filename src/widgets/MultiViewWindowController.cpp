/*
 * setUp reads the subclass hooks, builds a window whose toolbar the user cannot change, and makes
 * one checkable item per default toolbar item in an exclusive group. Each item's pane is created
 * through the factory registered for its class. Triggering an item runs switchPanes, which
 * notifies the old and new panes, sizes the window through placeView and hides the old view. An
 * event filter on the window keeps a resizable pane's view at the window size minus the toolbar,
 * and saves that size on every resize.
 */
#include "widgets/MultiViewWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QMainWindow>
#include <QToolBar>
#include <charconv>

#include "foundation/QVRLog.h"
#include "widgets/TaviImages.h"

namespace tavi {

namespace {

// The upper height limit of a window showing a resizable pane; its width stays fixed at the
// content width.
constexpr int kLargestHeight = 10000;

// A resizing identifier of "General" gives the key "GeneralPaneSize"; panes that share the
// identifier share the key.
std::string paneSizeKey(const MultiViewWindowClient& pane) {
    return pane.resizingIdentifier() + "PaneSize";
}

// Reads one whole number after optional spaces; false when there is none.
bool readNumber(const char*& at, const char* end, int& number) {
    while (at < end && *at == ' ') ++at;
    // from_chars accepts a leading minus but no spaces or plus sign, which is why spaces are
    // skipped first.
    auto [next, error] = std::from_chars(at, end, number);
    if (error != std::errc()) return false;
    at = next;
    return true;
}

}  // namespace

MultiViewWindowController::MultiViewWindowController(QSettings* settings) : settings_(settings) {}

MultiViewWindowController::~MultiViewWindowController() {
    // The filter is removed before the window goes, so resize events during teardown do not reach
    // eventFilter.
    if (window_) window_->removeEventFilter(this);
    // The panes go before the window that holds their views.
    controllers_.clear();
}

void MultiViewWindowController::registerPaneClass(const std::string& className,
                                                  PaneFactory factory) {
    // Registering a class name again replaces the earlier factory.
    factories_[className] = std::move(factory);
}

void MultiViewWindowController::setUp() {
    toolbarItemIdentifiers_ = controllerIdentifiers();
    controllerClasses_ = controllerClasses();
    window_ = std::make_unique<QMainWindow>();
    window_->setObjectName(QString::fromStdString(nibName()));
    toolbar_ = window_->addToolBar(QString());
    toolbar_->setObjectName(QString::fromStdString(toolbarIdentifier()));
    // No user customisation.
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // Disabling the toggle action keeps the user from hiding the toolbar.
    toolbar_->toggleViewAction()->setEnabled(false);
    window_->setContextMenuPolicy(Qt::NoContextMenu);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(32, 32));
    items_ = new QActionGroup(window_.get());
    // In an exclusive group, checking one item unchecks the others, so checkedAction always names
    // the pane to show.
    items_->setExclusive(true);
    // The central widget is the parent of every pane view; placeView puts the shown view at its
    // (0, 0).
    preferencesBox_ = new QWidget;
    preferencesBox_->setObjectName("preferencesBox");
    window_->setCentralWidget(preferencesBox_);
    // Panes are made in toolbar order, and only for the default items; any other identifier has no
    // action and cannot be shown.
    for (const std::string& identifier : defaultToolbarItems()) {
        toolbar_->addAction(toolbarItem(identifier));
    }
    window_->installEventFilter(this);
    // "" selects defaultPaneIdentifier().
    switchToPaneWithIdentifier("");
}

QAction* MultiViewWindowController::toolbarItem(const std::string& identifier) {
    auto* item = new QAction(window_.get());
    item->setObjectName(QString::fromStdString(identifier));
    item->setCheckable(true);
    items_->addAction(item);
    actions_[identifier] = item;
    // Every item calls the same switchPanes, which works out the pane from the checked action
    // instead of a captured identifier.
    connect(item, &QAction::triggered, this, [this] { switchPanes(); });

    // operator[] inserts an empty slot. On failure the slot is erased, so controllerWithIdentifier
    // returns nullptr for it.
    auto& pane = controllers_[identifier];
    if (!pane) {
        auto factory = factories_.find(controllerClasses_[identifier]);
        if (factory == factories_.end()) {
            QVRLogError("No pane class \"%s\" for \"%s\"", controllerClasses_[identifier].c_str(),
                        identifier.c_str());
            controllers_.erase(identifier);
            // A disabled item is refused by switchToPaneWithIdentifier.
            item->setEnabled(false);
            return item;
        }
        pane = factory->second(item, toolbar_);
    }
    item->setIcon(TaviImages::icon(pane->image()));
    item->setText(QString::fromStdString(pane->label()));
    item->setToolTip(QString::fromStdString(pane->toolTip()));
    QWidget* view = pane->contentView();
    // The view is reparented into the central box and kept hidden until placeView shows it.
    view->setParent(preferencesBox_);
    view->hide();
    QSize remembered =
        sizeFromString(settings_->value(QString::fromStdString(paneSizeKey(*pane))).toString()
                           .toStdString());
    // A missing or unreadable setting parses to (0, 0), and a zero in either dimension leaves the
    // view at its own size.
    if (remembered.width() != 0 && remembered.height() != 0) view->resize(remembered);
    return item;
}

MultiViewWindowClient* MultiViewWindowController::controllerWithIdentifier(
    const std::string& identifier) const {
    auto it = controllers_.find(identifier);
    return it == controllers_.end() ? nullptr : it->second.get();
}

void MultiViewWindowController::switchToPaneWithIdentifier(const std::string& identifier) {
    auto it = actions_.find(identifier.empty() ? defaultPaneIdentifier() : identifier);
    // An unknown or disabled identifier changes nothing.
    if (it == actions_.end() || !it->second->isEnabled()) return;
    it->second->setChecked(true);
    // setChecked does not emit triggered, so switchPanes is called directly.
    switchPanes();
}

int MultiViewWindowController::toolbarHeight() const {
    // Returns 0 before setUp and while the toolbar is hidden.
    if (!toolbar_ || !toolbar_->isVisibleTo(window_.get())) return 0;
    return toolbar_->sizeHint().height();
}

void MultiViewWindowController::switchPanes() {
    QAction* selected = items_->checkedAction();
    MultiViewWindowClient* pane =
        selected ? controllerWithIdentifier(selected->objectName().toStdString()) : nullptr;
    if (!pane) return;
    MultiViewWindowClient* old = currentPane_;
    // Reselecting the current pane still calls switchFromView and then switchToView on it, but
    // returns before any resizing.
    if (old) old->switchFromView();
    currentPane_ = pane;
    pane->switchToView();
    if (pane == old) return;

    window_->setWindowTitle(QString::fromStdString(pane->title()));
    QSize contentSize;
    if (old && old->resizingIdentifier() == pane->resizingIdentifier()) {
        // One remembered size: the new view takes the old one's and the window stays.
        pane->contentView()->resize(old->contentView()->size());
        contentSize = window_->size();
    } else {
        QSize view = pane->contentView()->size();
        // Otherwise the content is the view plus the toolbar: a 400x300 view with a 60-high
        // toolbar gives 400x360. Negative sizes are clamped to 0.
        contentSize = QSize(std::max(view.width(), 0), std::max(view.height(), 0) + toolbarHeight());
    }
    if (old) old->contentView()->hide();
    placeView(pane, contentSize);
}

void MultiViewWindowController::placeView(MultiViewWindowClient* pane, const QSize& contentSize) {
    QWidget* view = pane->contentView();
    if (pane->isResizable()) {
        // For a resizable pane the minimum is its minSize plus the toolbar height, and only the
        // height can grow, up to kLargestHeight.
        window_->setMinimumSize(pane->minSize() + QSize(0, toolbarHeight()));
        window_->setMaximumSize(contentSize.width(), kLargestHeight);
    } else {
        // Equal minimum and maximum sizes keep the user from resizing a fixed pane.
        window_->setMinimumSize(contentSize);
        window_->setMaximumSize(contentSize);
    }
    // Qt keeps the window's top-left corner when it resizes, so the top edge stays.
    window_->resize(contentSize);
    view->move(0, 0);
    view->show();
}

bool MultiViewWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Resize && currentPane_ &&
        currentPane_->isResizable()) {
        // A 500x460 window with a 60-high toolbar gives a 500x400 view, which is then saved.
        currentPane_->contentView()->resize(window_->size() - QSize(0, toolbarHeight()));
        rememberPaneSize();
    }
    // The event is always passed on; the filter only observes it.
    return QObject::eventFilter(watched, event);
}

void MultiViewWindowController::rememberPaneSize() {
    settings_->setValue(QString::fromStdString(paneSizeKey(*currentPane_)),
                        QString::fromStdString(stringFromSize(currentPane_->contentView()->size())));
}

std::string MultiViewWindowController::stringFromSize(const QSize& size) {
    // A 400x300 size gives "{400, 300}".
    return "{" + std::to_string(size.width()) + ", " + std::to_string(size.height()) + "}";
}

QSize MultiViewWindowController::sizeFromString(const std::string& text) {
    const char* at = text.data();
    const char* end = at + text.size();
    int width = 0, height = 0;
    // Expects "{", a number, ",", optional spaces, a number and "}"; text after "}" is ignored.
    // "{400, 300}" gives 400x300; "{400 , 300}" fails because a space comes before the comma.
    if (at == end || *at++ != '{' || !readNumber(at, end, width) || at == end || *at++ != ',' ||
        !readNumber(at, end, height) || at == end || *at != '}') {
        return QSize(0, 0);
    }
    return QSize(width, height);
}

}  // namespace tavi
