// For a test of state that a process sets once (a registration, a gate), which an earlier test of
// the same executable may already have set: the test runs again in a child of the executable.
#pragma once

namespace parlino::test {

// True in the child, which then runs the test's body. In the test's own process it runs the child
// (only the current test, in a fresh process), fails the test unless the child passed it, and
// returns false: `if (!test::in_own_process()) return;` opens such a test.
bool in_own_process();

}  // namespace parlino::test
