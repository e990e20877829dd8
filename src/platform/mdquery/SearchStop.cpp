/*
 * Keeps a per-thread chain of SearchStop objects: each one links to the one before it, the
 * innermost answers requested(), and destruction in reverse order restores the one before it.
 */
#include "platform/mdquery/SearchStop.h"

namespace tavi {

namespace {

thread_local const SearchStop* current = nullptr;

}  // namespace

SearchStop::SearchStop(std::function<bool()> requested)
    : requested_(std::move(requested)), previous_(current) {
    current = this;
}

SearchStop::~SearchStop() {
    current = previous_;
}

bool SearchStop::requested() {
    return current && current->requested_ && current->requested_();
}

}  // namespace tavi
