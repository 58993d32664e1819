// The main of every test program that runs pwset or takes the update lock:
// the whole process moves into a private network namespace first, so that
// the lock it and its children take is its own, and never the machine's;
// and no file it or they write may grow past a bound.
#include "harness.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    harness::isolate();
    harness::bound_writes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
