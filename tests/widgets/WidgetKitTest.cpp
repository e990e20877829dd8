/*
 * Checks the small widgets and helpers through their public methods: the path cell's fixed layout
 * and icon sizes, and the indicator's image per state. For the clickable field it covers link
 * hits, the delegate, which links open, the copy menu and plain text. It also covers transformers
 * found by class name, the formatters, and the action button and view cell sizes. The field tests
 * swap the URL opener for a recorder, so nothing is opened outside the process.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QStandardItemModel>
#include <QTest>

#include "widgets/FilenameFormatter.h"
#include "widgets/HumanSizeFormatter.h"
#include "widgets/KXClickableURLTextField.h"
#include "widgets/PathNodeCell.h"
#include "widgets/QVRActionButton.h"
#include "widgets/StateProgressIndicator.h"
#include "widgets/TimeIntervalFormatter.h"
#include "widgets/ValueTransformer.h"
#include "widgets/ViewCell.h"

namespace tavi {
namespace {

// From the first case: the status icon sits 4 points in and (20 − 16) / 2 = 2 down. The file icon
// is one 22-point column later, at 24. The text starts after two columns, at 44, with 200 − 44 =
// 156 of the width.
TEST(PathNodeCellTest, ColumnsOfTwentyTwoPointsThenTheText) {
    struct Case {
        QRect frame;
        bool skip;
        QRect status, file, text;
    };
    // Without the status column, the second case's file icon is at 10 + 2 = 12 and its text at 10
    // + 22 = 32, 200 − 22 = 178 wide.
    const Case cases[] = {
        {QRect(0, 0, 200, 20), false, QRect(4, 2, 16, 16), QRect(24, 2, 16, 16),
         QRect(44, 0, 156, 20)},
        // Skipping the status moves everything 22 points left; an odd spare height rounds down.
        {QRect(10, 100, 200, 21), true, QRect(), QRect(12, 103, 16, 16), QRect(32, 100, 178, 21)},
        {QRect(0, 40, 100, 16), false, QRect(4, 40, 16, 16), QRect(24, 40, 16, 16),
         QRect(44, 40, 56, 16)},
    };
    for (const Case& c : cases) {
        PathNodeCell::Layout layout = PathNodeCell::layoutForFrame(c.frame, c.skip);
        EXPECT_EQ(layout.statusIcon, c.status) << c.frame.y();
        EXPECT_EQ(layout.fileIcon, c.file) << c.frame.y();
        EXPECT_EQ(layout.text, c.text) << c.frame.y();
    }
}

TEST(PathNodeCellTest, IconsAreDrawnAtSixteenPointsAndRowsAreWiderAndTwentyHigh) {
    QPixmap large(32, 32);
    large.fill(Qt::red);
    QPixmap small(16, 16);
    small.fill(Qt::blue);
    // A larger pixmap is scaled down to 16 by 16; one already that size comes back as the same
    // pixmap, as its unchanged cacheKey shows.
    EXPECT_EQ(PathNodeCell::iconImage(large).size(), QSize(16, 16));
    EXPECT_EQ(PathNodeCell::iconImage(small).cacheKey(), small.cacheKey());

    QStandardItemModel model;
    auto* item = new QStandardItem("Documents");
    item->setData(large, Qt::DecorationRole);
    model.appendRow(item);
    model.appendRow(new QStandardItem("Documents"));
    PathNodeCell cell;
    QStyledItemDelegate plain;
    QStyleOptionViewItem option;
    // The hint fixes the height at 20 and adds the two 22-point columns, 44, to what a plain
    // delegate gives the same text.
    QSize size = cell.sizeHint(option, model.index(0, 0));
    EXPECT_EQ(size.height(), 20);
    // The 32-point icon has a column of its own: the name is laid out as a row without one.
    EXPECT_EQ(size.width(), plain.sizeHint(option, model.index(1, 0)).width() + 44);
}

TEST(StateProgressIndicatorTest, StoppedIndicatorShowsTheMarkOfItsState) {
    StateProgressIndicator indicator;
    EXPECT_EQ(indicator.state(), 0);
    EXPECT_EQ(indicator.imageName(), "success.tiff");
    // States 1 and 2 show the alert image; state 3 shows success again, so not every nonzero state
    // is an alert.
    for (int state : {1, 2}) {
        indicator.setState(state);
        EXPECT_EQ(indicator.imageName(), "alert.tiff") << state;
    }
    indicator.setState(3);
    EXPECT_EQ(indicator.imageName(), "success.tiff");
    indicator.startAnimation();
    EXPECT_TRUE(indicator.isAnimating());
    indicator.stopAnimation();
    EXPECT_FALSE(indicator.isAnimating());
}

// Records each URL it is asked to open and answers with handles_, which decides whether the field
// still opens the URL itself.
class RecordingDelegate : public KXClickableURLTextFieldDelegate {
  public:
    explicit RecordingDelegate(bool handles) : handles_(handles) {}
    bool textFieldOpenURL(KXClickableURLTextField*, const QUrl& url) override {
        asked.push_back(url);
        return handles_;
    }
    std::vector<QUrl> asked;

  private:
    bool handles_;
};

class ClickableFieldTest : public testing::Test {
  protected:
    void SetUp() override {
        field_.resize(400, 40);
        // Three of the five runs are links; an empty target marks plain text.
        field_.setAttributedStringValue({{"first", "https://a.example/1"},
                                         {" and ", ""},
                                         {"second", "mailto:ann@example.com"},
                                         {" or ", ""},
                                         {"third", "file:///etc/passwd"}});
        field_.setURLOpener([this](const QUrl& url) {
            opened_.push_back(url);
            return true;
        });
    }

    // A point over the link (the first one whose target is url).
    QPoint pointOver(const QString& url) {
        // Scans the middle of the first text line point by point and returns the leftmost point
        // over url. When none matches, the test fails and the origin comes back.
        for (int x = 0; x < field_.width(); ++x) {
            QPoint point(x, field_.fontMetrics().height() / 2);
            if (field_.urlAtPoint(point) == QUrl(url)) return point;
        }
        ADD_FAILURE() << "no link " << url.toStdString();
        return {};
    }

    void click(QPoint down, QPoint up) {
        QTest::mousePress(&field_, Qt::LeftButton, {}, down);
        QTest::mouseRelease(&field_, Qt::LeftButton, {}, up);
    }

    KXClickableURLTextField field_;
    std::vector<QUrl> opened_;
};

// A press on one link released over another, or below the text at y 39, opens nothing. Only a
// press and release over the same link opens it, in click order.
TEST_F(ClickableFieldTest, ALinkOpensOnlyWhenPressAndReleaseHitIt) {
    QPoint first = pointOver("https://a.example/1");
    QPoint second = pointOver("mailto:ann@example.com");
    click(first, second);
    click(first, QPoint(first.x(), 39));  // released below the text
    EXPECT_TRUE(opened_.empty());
    click(first, first);
    click(second, second);
    EXPECT_EQ(opened_, (std::vector<QUrl>{QUrl("https://a.example/1"),
                                           QUrl("mailto:ann@example.com")}));
}

// The delegate is asked first. One that declines leaves the field to open the link; one that
// handles it keeps opened_ at 1.
TEST_F(ClickableFieldTest, TheDelegateIsAskedFirstAndOnlyWebAndMailLinksOpen) {
    RecordingDelegate declines(false), handles(true);
    QPoint first = pointOver("https://a.example/1");
    field_.setDelegate(&declines);
    click(first, first);
    EXPECT_EQ(declines.asked.size(), 1u);
    EXPECT_EQ(opened_.size(), 1u);
    field_.setDelegate(&handles);
    click(first, first);
    EXPECT_EQ(handles.asked.size(), 1u);
    EXPECT_EQ(opened_.size(), 1u);

    // A file link is neither passed to the delegate nor opened, so both counts stay at 1.
    QPoint file = pointOver("file:///etc/passwd");
    click(file, file);
    EXPECT_EQ(handles.asked.size(), 1u);
    EXPECT_EQ(opened_.size(), 1u);
    for (const char* url : {"javascript:alert(1)", "file:///tmp/x", "smb://host/share", ""}) {
        EXPECT_FALSE(KXClickableURLTextField::isOpenableURL(QUrl(url))) << url;
    }
}

// No menu comes up until copying is allowed, nor off a link afterwards. The single action puts the
// link on the clipboard both as a URL and as text.
TEST_F(ClickableFieldTest, CopyURLIsOfferedOnlyOverALinkWhenAllowed) {
    QPoint first = pointOver("https://a.example/1");
    EXPECT_EQ(field_.menuForPoint(first), nullptr);
    field_.setCanCopyURLs(true);
    EXPECT_EQ(field_.menuForPoint(QPoint(first.x(), 39)), nullptr);
    std::unique_ptr<QMenu> menu = field_.menuForPoint(first);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Copy URL");
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Copy URL");
    menu->actions()[0]->trigger();
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->urls(), QList<QUrl>{QUrl("https://a.example/1")});
    EXPECT_EQ(copied->text(), "https://a.example/1");
}

TEST(ClickableFieldTextTest, MarkupInTheTextIsShownAsTextNeverFollowed) {
    KXClickableURLTextField field;
    field.resize(400, 40);
    // Tags and an ampersand given as plain text stay visible as typed, and no point of the field
    // yields a link.
    field.setStringValue("<a href=\"http://evil.example\">x</a> & <b>bold</b>");
    EXPECT_EQ(field.plainText(), "<a href=\"http://evil.example\">x</a> & <b>bold</b>");
    for (int x = 0; x < 400; x += 2) EXPECT_TRUE(field.urlAtPoint(QPoint(x, 8)).isEmpty());
    // A link target cannot close its attribute and add another link.
    field.setAttributedStringValue({{"more", "https://ok.example/\"><a href=\"http://evil"}});
    EXPECT_EQ(field.plainText(), "more");
}

// Names resolve through the registry filled by registerKitTransformers in the global environment.
// 1536 bytes show as 1536 / 1024 = 1.5 KB. The size transformer passes a numeric string through
// unchanged, while the rate transformer reads it.
TEST(ValueTransformerTest, KitTransformersAreRegisteredByClassName) {
    struct Case {
        const char* name;
        Value in;
        Value out;
    };
    const Case cases[] = {
        {"HumanSizeValueTransformer", Value(int64_t{1536}), Value("1.5 KB")},
        {"HumanSizeValueTransformer", Value("1536"), Value("1536")},
        {"HumanRateValueTransformer", Value(2000.0), Value("2.0 KB/s")},
        {"HumanRateValueTransformer", Value("2000"), Value("2.0 KB/s")},
        {"HumanRateValueTransformer", Value(List{}), Value(List{})},
        {"FilenameValueTransformer", Value("/home/ann/notes.txt"), Value("notes.txt")},
        {"FilenameValueTransformer", Value("/home/ann/"), Value("ann")},
        {"FilenameValueTransformer", Value("/"), Value("/")},
        {"FilenameValueTransformer", Value(int64_t{7}), Value(int64_t{7})},
    };
    for (const Case& c : cases) {
        auto transformer = ValueTransformer::valueTransformerForName(c.name);
        ASSERT_NE(transformer, nullptr) << c.name;
        EXPECT_FALSE(transformer->allowsReverseTransformation());
        EXPECT_EQ(transformer->transformedValue(c.in), c.out) << c.name;
    }
    EXPECT_EQ(ValueTransformer::valueTransformerForName("NSUnarchiveFromData"), nullptr);
}

TEST(FormatterTest, FormattersShowValuesAndRefuseToReadText) {
    HumanSizeFormatter size;
    TimeIntervalFormatter time;
    FilenameFormatter filename;
    EXPECT_EQ(size.stringForObjectValue(int64_t{1536}), "1.5 KB");
    // The fraction is dropped: 3725 = 1 × 3600 + 2 × 60 + 5, giving 1:02:05.
    EXPECT_EQ(time.stringForObjectValue(3725.9), "1:02:05");
    EXPECT_EQ(time.stringForObjectValue(Value()), "");
    EXPECT_EQ(filename.stringForObjectValue("/a/b.txt"), "b.txt");
    for (const Formatter* formatter : std::initializer_list<const Formatter*>{&size, &time,
                                                                               &filename}) {
        Value value("unchanged");
        std::string error;
        // Reading text back fails for every formatter, with "Not Implemented", and leaves the
        // value untouched.
        EXPECT_FALSE(formatter->getObjectValue(&value, "1 KB", &error));
        EXPECT_EQ(error, "Not Implemented");
        EXPECT_EQ(value, Value("unchanged"));
    }
}

TEST(SmallControlsTest, ActionButtonPullsDownAndViewCellCentresItsView) {
    QVRActionButton button;
    EXPECT_EQ(button.popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(button.sizeHint(), QSize(22, 22));
    EXPECT_FALSE(button.icon().isNull());  // action.svg from share/tavi
    // A 16 by 16 view in a 100 by 20 cell at y 20 lands at (100 − 16) / 2 = 42 across and 20 + 2 =
    // 22 down.
    EXPECT_EQ(ViewCell::frameInCell(QSize(16, 16), QRect(0, 20, 100, 20)),
              QRect(42, 22, 16, 16));
}

}  // namespace
}  // namespace tavi
