// Loads each library given, closes it, and checks that it is gone: nothing it exports may keep it
// loaded after dlclose (a GNU-unique symbol would), so a plug-in can be loaded anew.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <library>...\n", argv[0]);
        return 2;
    }
    int failures = 0;
    for (int i = 1; i < argc; ++i)
    {
        const char* path = argv[i];
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
        {
            std::fprintf(stderr, "%s: cannot load: %s\n", path, dlerror());
            ++failures;
            continue;
        }
        if (dlclose(handle) != 0)
        {
            std::fprintf(stderr, "%s: dlclose failed: %s\n", path, dlerror());
            ++failures;
            continue;
        }
        if (void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD))
        {
            std::fprintf(stderr, "%s: still loaded after dlclose\n", path);
            dlclose(still);
            ++failures;
            continue;
        }
        std::printf("%s: unloaded\n", path);
    }
    return failures == 0 ? 0 : 1;
}
