#pragma once
// Tests of exec records need execs of their own to look for among the machine's: /bin/true run as
// a child, its pid the mark of its record.
//
//   if (const pid_t child = zelk::test::exec_true(); child > 0) children.push_back(child);

#include <sys/types.h>

namespace zelk::test {

// Runs /bin/true as a child of this process and answers its pid once it has ended, or 0 (the child
// killed) if it did not end in time.
pid_t exec_true();

}  // namespace zelk::test
