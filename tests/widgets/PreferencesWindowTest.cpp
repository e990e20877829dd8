/*
 * Drives the multi-view preferences window first with four fake panes, then with the real
 * preferences controller. The fake controller registers one factory per pane class name and lists
 * which class each identifier uses. Switching to a pane puts its content view in the window and
 * sizes the window to that view plus the toolbar. It also calls switchFromView and switchToView on
 * the panes. Resizable panes with a common resizing identifier share one size, kept in the
 * settings as text so that a new controller opens at it.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QTest>
#include <QToolBar>

#include "widgets/PreferencesController.h"
#include "widgets/WidgetTestSupport.h"

namespace tavi {
namespace {

// A pane of a given size that counts its switches.
class FakePane : public MultiViewWindowClient {
  public:
    // Only the content view takes the size; the window reads it from there when this pane is
    // shown.
    FakePane(std::string identifier, QSize size, bool resizable, std::string resizing)
        : identifier_(std::move(identifier)), resizable_(resizable), resizing_(std::move(resizing)) {
        view_.resize(size);
    }
    QWidget* contentView() override { return &view_; }
    // The counters let tests see each switch the controller reports.
    void switchFromView() override { ++from; }
    void switchToView() override { ++to; }
    std::string identifier() const override { return identifier_; }
    std::string label() const override { return identifier_; }
    std::string image() const override { return "general.tiff"; }
    std::string title() const override { return identifier_ + " title"; }
    std::string toolTip() const override { return identifier_ + " tip"; }
    bool isResizable() const override { return resizable_; }
    // When a resizable pane is shown, this becomes the window's minimum, plus the toolbar.
    QSize minSize() const override { return QSize(200, 100); }
    // Panes returning the same value here share one remembered size.
    std::string resizingIdentifier() const override { return resizing_; }

    int from = 0, to = 0;

  private:
    QWidget view_;
    std::string identifier_;
    bool resizable_;
    std::string resizing_;
};

// Tall (fixed), Short (fixed), and two resizable panes sharing one remembered size.
class FakeWindowController : public MultiViewWindowController {
  public:
    explicit FakeWindowController(QSettings* settings) : MultiViewWindowController(settings) {
        add("Tall", QSize(500, 400), false, "Tall");
        add("Short", QSize(300, 120), false, "Short");
        add("Left", QSize(400, 300), true, "Shared");
        add("Right", QSize(350, 250), true, "Shared");
        // This is called after all four factories are registered, so every pane class named below
        // can be built.
        setUp();
    }
    FakePane* pane(const std::string& identifier) {
        // Every pane here is a FakePane, so the downcast holds for the four identifiers.
        return static_cast<FakePane*>(controllerWithIdentifier(identifier));
    }

  protected:
    std::vector<std::string> controllerIdentifiers() const override {
        return {"Tall", "Short", "Left", "Right"};
    }
    std::vector<std::string> defaultToolbarItems() const override { return controllerIdentifiers(); }
    // Maps each identifier to the class name its factory was registered under in add.
    std::map<std::string, std::string> controllerClasses() const override {
        return {{"Tall", "TallPane"}, {"Short", "ShortPane"}, {"Left", "LeftPane"},
                {"Right", "RightPane"}};
    }
    std::string nibName() const override { return "Fake"; }
    std::string toolbarIdentifier() const override { return "FakeToolbar"; }
    std::string defaultPaneIdentifier() const override { return "Tall"; }

  private:
    void add(const std::string& id, QSize size, bool resizable, const std::string& resizing) {
        // The lambda captures copies because it runs after add's arguments are gone; the action
        // and toolbar are unused.
        registerPaneClass(id + "Pane", [=](QAction*, QToolBar*) {
            return std::make_unique<FakePane>(id, size, resizable, resizing);
        });
    }
};

class PreferencesWindowTest : public testing::Test {
  protected:
    PreferencesWindowTest() : settings_(QString::fromStdString(folder_ / "settings.ini"),
                                        QSettings::IniFormat) {}
    TemporaryFolder folder_;
    QSettings settings_;
};

TEST_F(PreferencesWindowTest, SwitchingSizesTheWindowToThePaneAndKeepsItsTopEdge) {
    FakeWindowController controller(&settings_);
    QMainWindow* window = controller.window();
    window->move(100, 150);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // The window is always the pane height plus this; for example, Tall gives 400 + toolbar.
    int toolbar = controller.toolbarHeight();
    EXPECT_GT(toolbar, 0);
    EXPECT_EQ(window->windowTitle(), "Tall title");
    EXPECT_EQ(window->size(), QSize(500, 400 + toolbar));
    int top = window->geometry().top();

    controller.switchToPaneWithIdentifier("Short");
    EXPECT_EQ(window->windowTitle(), "Short title");
    EXPECT_EQ(window->size(), QSize(300, 120 + toolbar));
    // Resizing keeps the top edge, so shrinking from Tall pulls the bottom edge up.
    EXPECT_EQ(window->geometry().top(), top);
    // A fixed pane cannot be resized.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    // Only the shown pane's view is visible within the window.
    EXPECT_FALSE(controller.pane("Tall")->contentView()->isVisibleTo(window));
    EXPECT_TRUE(controller.pane("Short")->contentView()->isVisibleTo(window));

    // The pane already shown is told both switches, and nothing else changes.
    FakePane* shown = controller.pane("Short");
    int from = shown->from, to = shown->to;
    // The title is changed by hand to show that selecting the current pane again does not set the
    // title.
    window->setWindowTitle("changed");
    controller.switchToPaneWithIdentifier("Short");
    EXPECT_EQ(shown->from, from + 1);
    EXPECT_EQ(shown->to, to + 1);
    EXPECT_EQ(window->windowTitle(), "changed");
}

TEST_F(PreferencesWindowTest, ResizablePanesShareTheirRememberedSize) {
    // A stored size with a zero side is ignored, so Left keeps its own 400 by 300.
    settings_.setValue("SharedPaneSize", "{0, 500}");  // a zero dimension is ignored
    FakeWindowController controller(&settings_);
    EXPECT_EQ(controller.pane("Left")->contentView()->size(), QSize(400, 300));
    QMainWindow* window = controller.window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    int toolbar = controller.toolbarHeight();

    controller.switchToPaneWithIdentifier("Left");
    EXPECT_EQ(window->size(), QSize(400, 300 + toolbar));
    // The minimum is the pane's minSize of 200 by 100 with the toolbar added.
    EXPECT_EQ(window->minimumSize(), QSize(200, 100 + toolbar));
    window->resize(400, 360 + toolbar);
    // Each resize writes the content size under the resizing identifier plus PaneSize.
    EXPECT_EQ(settings_.value("SharedPaneSize").toString(), "{400, 360}");

    controller.switchToPaneWithIdentifier("Right");
    // Right shares Left's resizing identifier, so it opens at the 400 by 360 that Left was resized
    // to, rather than its own 350 by 250.
    EXPECT_EQ(window->size(), QSize(400, 360 + toolbar));
    EXPECT_EQ(controller.pane("Right")->contentView()->size(), QSize(400, 360));

    FakeWindowController again(&settings_);
    // A new controller reads the remembered size while setting up, before any window is shown.
    EXPECT_EQ(again.pane("Right")->contentView()->size(), QSize(400, 360));
}

TEST(PaneSizeTextTest, SizesRoundTripAndMalformedTextIsNoSize) {
    EXPECT_EQ(MultiViewWindowController::stringFromSize(QSize(640, 480)), "{640, 480}");
    EXPECT_EQ(MultiViewWindowController::sizeFromString("{640, 480}"), QSize(640, 480));
    // A missing brace or comma, or non-digit text, gives QSize(0, 0).
    for (const char* text : {"", "640, 480", "{640 480}", "{640, 480", "{a, b}"}) {
        EXPECT_EQ(MultiViewWindowController::sizeFromString(text), QSize(0, 0)) << text;
    }
}

TEST(PreferencesControllerTest, ThreePanesWithTheirToolbarItemsGeneralFirst) {
    PreferencesFixture fixture;
    TemporaryFolder folder;
    QSettings settings(QString::fromStdString(folder / "settings.ini"), QSettings::IniFormat);
    // The real controller takes the fixture's context and writes its settings to the temporary
    // file.
    PreferencesController controller(fixture.context, &settings);
    QMainWindow* window = controller.window();
    EXPECT_EQ(window->objectName(), "Preferences");
    EXPECT_EQ(window->windowTitle(), "General");
    auto* toolbar = window->findChild<QToolBar*>("PreferencesToolbar");
    ASSERT_NE(toolbar, nullptr);
    ASSERT_EQ(toolbar->actions().size(), 3);
    const char* tips[] = {"General Preferences", "Scheduling", "Bandwidth Preferences"};
    const char* names[] = {"General", "Scheduling", "Bandwidth"};
    for (int i = 0; i < 3; ++i) {
        QAction* item = toolbar->actions()[i];
        EXPECT_EQ(item->text(), names[i]);
        EXPECT_EQ(item->toolTip(), tips[i]);
        EXPECT_FALSE(item->icon().isNull()) << names[i];
        EXPECT_NE(controller.controllerWithIdentifier(names[i]), nullptr);
    }
    // General comes first and is shown at opening, so its item starts checked.
    EXPECT_TRUE(toolbar->actions()[0]->isChecked());
    toolbar->actions()[2]->trigger();
    EXPECT_EQ(window->windowTitle(), "Bandwidth");
    EXPECT_EQ(fixture.service.configChanges, 1);  // leaving General tells the service
}

}  // namespace
}  // namespace tavi
