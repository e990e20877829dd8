#pragma once

#include <string_view>

namespace tavi {

// One label of a host name: 1 to 63 of A-Z a-z 0-9 and "-", not beginning or ending with "-".
// Text from outside goes into a host name only when it passes this test.
bool isDnsLabel(std::string_view text);
// Labels joined by single dots, at most 253 characters.
bool isDnsName(std::string_view text);

}  // namespace tavi
