#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QLocale>
#include <memory>

#include "widgets/QtRunLoopAdapter.h"
#include "widgets/ValueTransformer.h"

namespace tavi {
namespace {

// One QApplication on Qt's offscreen platform, as the program has one, and the time zone and
// locale that the expected texts are written for.
class RestoreTestEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("TZ", "UTC", 1);
        setenv("LC_ALL", "C", 1);
        tzset();
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QLocale::setDefault(QLocale("en_US"));
        ValueTransformer::registerKitTransformers();
        QtRunLoopAdapter::install();
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "test_restore";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new RestoreTestEnvironment);

}  // namespace
}  // namespace tavi
