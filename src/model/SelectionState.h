#pragma once

namespace tavi {

// A choice in the selection: 0 means none (the item inherits its parent's), 1 included,
// 2 excluded.
inline constexpr int kSelectionStateInherit = 0;
inline constexpr int kSelectionStateIncluded = 1;
inline constexpr int kSelectionStateExcluded = 2;

}  // namespace tavi
