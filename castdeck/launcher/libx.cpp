/*
 * Loads a plug-in library and binds its entries by name through the platform's module functions.
 * The public constructor and TryLoad share Load and differ on failure: the first ends the process,
 * the second returns null. The destructor unloads without calling the plug-in's Close, so the
 * owner must do that first.
 */
#include "libx.h"

#include <cstdio>
#include <cstdlib>

LibX::LibX(const std::string& fileName)
{
    if (Load(fileName))
        return;
    ShowHostMessage("Cannot load library", "Error");
    // At once: plug-ins opened earlier in this start still run threads that static destructors
    // would pull the ground from under.
    std::fflush(nullptr);
    std::_Exit(kLoadFailureExitCode);
}

std::unique_ptr<LibX> LibX::TryLoad(const std::string& fileName, std::string* error)
{
    // The default constructor is private, so std::make_unique could not be used here.
    std::unique_ptr<LibX> lib(new LibX());
    if (!lib->Load(fileName)) {
        if (error)
            *error = LastModuleError();
        return nullptr;
    }
    return lib;
}

bool LibX::Load(const std::string& fileName)
{
    module = LoadModule(fileName.c_str());
    if (!module)
        return false;
    // A library lacking some entries still counts as loaded.
    open = reinterpret_cast<PluginOpenProc>(ModuleEntry(module, kOpenEntry));
    close = reinterpret_cast<PluginCloseProc>(ModuleEntry(module, kCloseEntry));
    videoProperties = reinterpret_cast<PluginPropertiesProc>(ModuleEntry(module, kVideoPropertiesEntry));
    audioProperties = reinterpret_cast<PluginPropertiesProc>(ModuleEntry(module, kAudioPropertiesEntry));
    return true;
}

LibX::~LibX()
{
    if (module) {
        FreeModule(module);
        module = nullptr;
    }
}
