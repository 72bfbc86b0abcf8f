/*
 * Opens libraries through the dynamic loader, looks up their entries, and can keep them mapped for
 * the life of the process. Pinning reopens an already loaded object with RTLD_NODELETE and drops
 * the extra reference. The two host calls need no handle: they search the process's global symbols
 * on each call and fall back when the function is absent.
 */
#include "dynlib.h"

#include <cstdio>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

std::string ProgramFolder()
{
    char path[4096];
    // readlink writes no terminating zero, hence the byte held back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "./";
    path[n] = 0;
    std::string folder(path);
    auto slash = folder.rfind('/');
    return slash == std::string::npos ? "./" : folder.substr(0, slash + 1);
}

ModuleHandle LoadModule(const char* fileName)
{
    if (!fileName || !*fileName)
        return nullptr;
    std::string name(fileName);
    if (name.find('/') == std::string::npos) {
        std::string local = ProgramFolder() + name;
        // A file present here settles the matter: if it fails to load, the system's search is not
        // tried.
        if (access(local.c_str(), F_OK) == 0)
            return dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* ModuleEntry(ModuleHandle module, const char* name)
{
    // A null handle equals RTLD_DEFAULT in glibc, and dlsym would then search the whole process.
    return module ? dlsym(module, name) : nullptr;
}

void FreeModule(ModuleHandle module)
{
    if (module)
        dlclose(module);
}

void PinModule(ModuleHandle module)
{
    link_map* map = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return;
    // Promotes the loaded object; the extra reference this takes is given back at once.
    if (void* pinned = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
        dlclose(pinned);
}

void PinLoadedLibrary(const char* fileName)
{
    if (void* pinned = dlopen(fileName, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
        dlclose(pinned);
}

void PinModuleOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname)
        PinLoadedLibrary(info.dli_fname);
}

std::string LastModuleError()
{
    // dlerror clears the error as it reports it, so a second call in a row gives an empty string.
    const char* text = dlerror();
    return text ? text : "";
}

void ShowHostMessage(const char* text, const char* caption)
{
    auto proc = reinterpret_cast<HostMessageBoxProc>(dlsym(RTLD_DEFAULT, kHostMessageBoxName));
    if (proc) {
        proc(text, caption);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption, text);
    std::fflush(stderr);
}

int AskHostCredentials(const char* site, char* user, char* password, int size)
{
    auto proc = reinterpret_cast<HostCredentialsProc>(dlsym(RTLD_DEFAULT, kHostCredentialsName));
    if (!proc || size <= 0)
        return 0;
    return proc(site, user, password, size) ? 1 : 0;
}
