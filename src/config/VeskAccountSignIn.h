#pragma once

#include <atomic>
#include <memory>

#include "config/AccountSignIn.h"

namespace tavi {

// AccountSignIn through VeskClient with the deployment's settings. A cancel ends the request
// under way within about a second and every later one at once.
class VeskAccountSignIn : public AccountSignIn {
  public:
    Answer signIn(const Request& request) override;
    void cancel() override { cancelled_->store(true); }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavi
