/*
 * Swaps each slash of a NUL-terminated string in place; the default changes nothing.
 */
#include "platform/sep.h"

namespace platform {

void tosep(char* s, char to)
{
    for (char* ch = s; *ch; ++ch)
        if (*ch == '/')
            *ch = to;
}

} // namespace platform
