#pragma once
// Tests of the logger, whose state is process-wide: each runs its body in a forked child
// whose exit status carries the verdict (gtest prints the child's failures itself), with
// the lines that reach the system-log sink recorded.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Runs `body` in a forked child with the system-log sink recorded into system_lines(); fails
// the test when the child fails, dies or has not ended within 30 s.
void in_logger_child(const std::function<void()>& body);

// The recorded lines (priority, message) of this child. Read them while no other thread of
// the child logs.
std::vector<std::pair<int, std::string>>& system_lines();

}  // namespace testsupport
