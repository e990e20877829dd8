#pragma once

#include <string>
#include <vector>

#include "platform/mdquery/InotifyWatcher.h"

namespace tavi {

// Changes that another part of the process already watches for, handed to the query host so
// that the folders they cover need no inotify watch of its own: as root, the service's
// fanotify marks see whole file systems. Every member may be called from any thread.
class ChangeFeed {
  public:
    // Called on the feed's thread; each call returns at once.
    class Receiver {
      public:
        virtual ~Receiver() = default;
        virtual void changed(std::vector<InotifyWatcher::Event> events) = 0;
        // Changes were missed: what was covered must be searched again.
        virtual void lost() = 0;
        // Nothing is fed any more until the next follow(): covered folders need watches again.
        virtual void ended() = 0;
    };

    virtual ~ChangeFeed() = default;

    // Changes go to `receiver` from now on, to nobody with nullptr; once this returns, the
    // receiver before is called no more.
    virtual void setReceiver(Receiver* receiver) = 0;
    // Feeds the changes under `scopes` from now on, in place of those before. Returns once the
    // feed reads with them (true), or, false, when it cannot (it is not reading, or not a
    // device that sees whole file systems) or did not within a bound.
    virtual bool follow(const std::vector<std::string>& scopes) = 0;
    // Whether every change of the folder and of its entries reaches the receiver from now on.
    virtual bool covers(const std::string& folder) const = 0;
};

}  // namespace tavi
