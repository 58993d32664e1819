// The opens a preloaded shim stands in for, written once for every shim:
// open, open64, openat, openat64, and the __open_2 and __openat_2 that
// _FORTIFY_SOURCE makes of an open without a mode. A shim that includes this
// defines, before it:
//   int shim_refuse(const char* fn, const char* path, int flags);
//       0 to go on; else -1 with errno set, as the open's result
//   void shim_opened(int fd, int dir, const char* path);
//       told of every open that was made (dir is AT_FDCWD for open)
#pragma once

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace shim {

template <class F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace shim

#define SHIM_OPEN_MODE(flags, mode)                                                                \
    mode_t mode = 0;                                                                               \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                       \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = va_arg(ap, mode_t);                                                                 \
        va_end(ap);                                                                                \
    }

#define SHIM_OPENLIKE(fn)                                                                          \
    int fn(const char* path, int flags, ...)                                                       \
    {                                                                                              \
        SHIM_OPEN_MODE(flags, mode)                                                                \
        if (shim_refuse(#fn, path, flags))                                                         \
            return -1;                                                                             \
        int fd = shim::real<int (*)(const char*, int, ...)>(#fn)(path, flags, mode);               \
        shim_opened(fd, AT_FDCWD, path);                                                           \
        return fd;                                                                                 \
    }

#define SHIM_OPENATLIKE(fn)                                                                        \
    int fn(int dir, const char* path, int flags, ...)                                              \
    {                                                                                              \
        SHIM_OPEN_MODE(flags, mode)                                                                \
        if (shim_refuse(#fn, path, flags))                                                         \
            return -1;                                                                             \
        int fd = shim::real<int (*)(int, const char*, int, ...)>(#fn)(dir, path, flags, mode);     \
        shim_opened(fd, dir, path);                                                                \
        return fd;                                                                                 \
    }

#define SHIM_OPENS                                                                                 \
    SHIM_OPENLIKE(open)                                                                            \
    SHIM_OPENLIKE(open64)                                                                          \
    SHIM_OPENATLIKE(openat)                                                                        \
    SHIM_OPENATLIKE(openat64)                                                                      \
    int __open_2(const char* path, int flags)                                                      \
    {                                                                                              \
        return open(path, flags);                                                                  \
    }                                                                                              \
    int __openat_2(int dir, const char* path, int flags)                                           \
    {                                                                                              \
        return openat(dir, path, flags);                                                           \
    }
