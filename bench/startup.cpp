// An empty run: a program that only starts and ends, built twice by
// bench/run, once with the C++ runtime linked as pwset has it (the system's
// shared library) and once with it linked in, to show what loading the
// shared runtime costs every start.
#include <string>

int main(int argc, char** argv)
{
    // A string of the runtime's own, so that the library is needed.
    std::string s(argc > 0 ? argv[0] : "");
    return s.empty() ? 1 : 0;
}
