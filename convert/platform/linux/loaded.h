// Libraries opened when first needed instead of linked, so that a start
// which does not need them does not load them (nor what they need).
#pragma once

#include <dlfcn.h>

// Points `f` at the library's function `name`; false where it has none.
template <typename F>
bool bind_symbol(void* lib, const char* name, F& f)
{
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

// Opens the library `soname` and fills `into` through `bind_all(lib, fns)`,
// all of them or none: false, and the library closed, where one is missing.
template <typename Fns, typename BindAll>
bool open_library(const char* soname, Fns& into, BindAll bind_all)
{
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return false;
    Fns fns;
    if (!bind_all(lib, fns)) {
        dlclose(lib);
        return false;
    }
    into = fns;
    return true;
}
