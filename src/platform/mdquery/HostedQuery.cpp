/*
 * Holds a query's settings and a sorted copy of its scopes, and hands its pending report to the
 * sink. Both deliver calls empty the pending part they hand on even when the query was stopped, so
 * nothing gathered before a stop is delivered later.
 */
#include "platform/mdquery/HostedQuery.h"

#include <algorithm>

namespace tavi {

HostedQuery::HostedQuery(Settings settings, Sink sink)
    : settings_(std::move(settings)), sink_(std::move(sink)) {
    // No scopes means the whole file system, so isScope("/") holds.
    if (settings_.scopes.empty()) settings_.scopes.push_back("/");
    sortedScopes_ = settings_.scopes;
    // isScope needs the sorted copy for its binary search, which matches whole strings only:
    // "/home/" is not the scope "/home".
    std::sort(sortedScopes_.begin(), sortedScopes_.end());
}

bool HostedQuery::isScope(const std::string& path) const {
    return std::binary_search(sortedScopes_.begin(), sortedScopes_.end(), path);
}

bool HostedQuery::skips(const std::string& path) const {
    // Without a filter nothing is skipped.
    return settings_.skip && settings_.skip(path);
}

bool HostedQuery::matches(const MetadataItem& item) const {
    return settings_.expression->matches(item);
}

void HostedQuery::deliver(Report::Kind kind) {
    Report report = std::move(pending_);
    // Reset explicitly because a moved-from Report's vectors are valid but unspecified.
    pending_ = Report();
    if (stopped_) return;
    report.kind = kind;
    sink_(std::move(report));
}

void HostedQuery::deliverMatching(Report::Kind kind) {
    Report part;
    part.matching = std::move(pending_.matching);
    // Only the matches are handed on; notMatching, goneTrees and failure stay pending for the
    // report that ends the work.
    pending_.matching.clear();
    if (stopped_) return;
    part.kind = kind;
    sink_(std::move(part));
}

bool HostedQuery::hasPendingChanges() const {
    return !pending_.matching.empty() || !pending_.notMatching.empty() ||
           !pending_.goneTrees.empty() || !pending_.failure.empty();
}

}  // namespace tavi
