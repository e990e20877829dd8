#pragma once

#include <string>

namespace tavi {

// Modal alerts of the window controllers. Qt keeps firing timers while a modal alert runs its
// own loop, so the same alert could open again and again from a repeating timer: at most one
// alert of each kind (its key) is open at a time, and asking for one that is open answers at
// once without showing anything. Main thread only.
class Alerts {
  public:
    enum class Answer { Default, Alternate, AlreadyOpen };

    virtual ~Alerts() = default;

    // Shows the alert and waits for the user. `alternate` empty: one button only.
    virtual Answer runAlert(const std::string& key, const std::string& title,
                            const std::string& text, const std::string& defaultButton,
                            const std::string& alternate = {}) = 0;

    // An alert with a third button beside the other two (`other` empty: as runAlert). An
    // implementation that has no third button offers the first two.
    enum class ThreeWayAnswer { Default, Alternate, Other, AlreadyOpen };
    virtual ThreeWayAnswer runThreeButtonAlert(const std::string& key, const std::string& title,
                                               const std::string& text,
                                               const std::string& defaultButton,
                                               const std::string& alternate,
                                               const std::string& /*other*/) {
        switch (runAlert(key, title, text, defaultButton, alternate)) {
            case Answer::Default:
                return ThreeWayAnswer::Default;
            case Answer::Alternate:
                return ThreeWayAnswer::Alternate;
            case Answer::AlreadyOpen:
                break;
        }
        return ThreeWayAnswer::AlreadyOpen;
    }
};

}  // namespace tavi
