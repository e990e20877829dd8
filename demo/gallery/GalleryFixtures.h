#pragma once

namespace tavi {

// The sample data the gallery shows, written under TAVI_ROOT when it is not there yet: a
// history.db of five runs (one failed, one recent run with its files) and settings in state.db
// that give each preference pane something to show.
class GalleryFixtures {
  public:
    static void writeIfMissing();
};

}  // namespace tavi
