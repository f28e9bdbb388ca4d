/*
 * Opens shared libraries at run time, with undefined symbols resolved at once, and looks up
 * symbols in them.
 */
#include "platform/libraries.h"

#include <dlfcn.h>

void* library_open(const char* soname, std::string* why)
{
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib && why) {
        const char* e = dlerror();
        *why = e ? e : soname;
    }
    return lib;
}

void library_close(void* lib) { dlclose(lib); }

void* library_symbol(void* lib, const char* name) { return dlsym(lib, name); }
