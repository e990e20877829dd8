#pragma once

#include "model/PreparedFile.h"

namespace tavi {

// Where the prepare worker takes a run's records from, one at a time, in the
// order the run prepares them.
//
// Threading: read by one thread (the prepare worker's), which calls close()
// before it ends, so whatever the reading opened is let go on that thread.
class RecordSource {
  public:
    virtual ~RecordSource() = default;

    // The next record; nullptr after the last. Raises when it cannot be read.
    virtual PreparedFilePtr next() = 0;
    // The reader is done, at the end or before it.
    virtual void close() {}
};

}  // namespace tavi
