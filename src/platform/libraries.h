// Libraries opened when first needed instead of linked, so that a start
// which does not need them does not load them (nor what they need).
#pragma once

#include <string>

// The library `soname`, open until the program ends or library_close;
// null where it cannot be opened, with the loader's reason in `why`.
void* library_open(const char* soname, std::string* why = nullptr);
void library_close(void* lib);
// The library's function `name`; null where it has none.
void* library_symbol(void* lib, const char* name);

// Points `f` at the library's function `name`; false where it has none.
template <typename F>
bool bind_symbol(void* lib, const char* name, F& f)
{
    f = reinterpret_cast<F>(library_symbol(lib, name));
    return f != nullptr;
}

// Opens the library `soname` and fills `into` through `bind_all(lib, fns)`,
// all of them or none: false, and the library closed, where one is missing.
template <typename Fns, typename BindAll>
bool open_library(const char* soname, Fns& into, BindAll bind_all)
{
    void* lib = library_open(soname);
    if (lib == nullptr)
        return false;
    Fns fns;
    if (!bind_all(lib, fns)) {
        library_close(lib);
        return false;
    }
    into = fns;
    return true;
}
