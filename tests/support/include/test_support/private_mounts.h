#pragma once

namespace test_support {

// Moves the calling thread, and every thread and process that it starts from
// then on, into a mount namespace of its own in which /tmp, /var/run and
// /dev/shm are fresh, empty tmpfs mounts (but for the entry that holds the
// calling program or the working directory, e.g. a checkout in /tmp, which
// stays at its path).  Named POSIX semaphores live in
// /dev/shm, so they are private as well.  With `writable_etc`, /etc becomes a
// writable overlay of the real one, so that a test can place files there
// without touching the machine's.  Needs root; throws std::runtime_error when
// a step fails.
//
// Tests that need the fixed paths of a program call it first thing: ctest
// runs each test case in a process of its own, so nothing leaks into the
// next case or onto the machine.  Every call lays its mounts over those of
// the last one; a third overlay on /etc fails ("maximum fs stacking depth
// exceeded"), so cases with `writable_etc` that may run in one process (the
// test program run directly, --gtest_repeat) enter once and share it.
void EnterPrivateMounts(bool writable_etc = false);

}  // namespace test_support
