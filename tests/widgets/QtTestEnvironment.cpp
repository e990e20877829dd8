#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <memory>

#include "widgets/ValueTransformer.h"

namespace tavi {
namespace {

// One QApplication for the whole program, on Qt's offscreen platform so no display is needed.
class QtTestEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        ValueTransformer::registerKitTransformers();
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "test_widgets";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new QtTestEnvironment);

}  // namespace
}  // namespace tavi
