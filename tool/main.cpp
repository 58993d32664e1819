/*
 * Hands the command line to tool::run, whose result becomes the exit status.
 */
#include "tool/run.h"

int main(int argc, char** argv)
{
    return tool::run(argc, argv);
}
