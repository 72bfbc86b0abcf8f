// Loading plug-ins and libraries by file name, and the host's message box.
#pragma once

#include <string>

using ModuleHandle = void*;

// Loads a library by its plain file name: the running program's own folder first, then the
// system's search. Null on failure.
ModuleHandle LoadModule(const char* fileName);
void* ModuleEntry(ModuleHandle module, const char* name);
void FreeModule(ModuleHandle module);
// Keeps a loaded library in the process until it ends, whatever FreeModule calls follow: for
// libraries that allocate for their own life when loaded and would leave that behind at each unload.
void PinModule(ModuleHandle module);
// The loader's text for the last failure.
std::string LastModuleError();
// The folder that holds the running program, with a trailing slash.
std::string ProgramFolder();

// The host program exports this; plug-ins reach it by name. Caption and text are UTF-8.
using HostMessageBoxProc = void (*)(const char* text, const char* caption);
constexpr const char* kHostMessageBoxName = "CastdeckMessageBox";
// Shows a message box through the host, or writes the text to stderr when the host has none.
void ShowHostMessage(const char* text, const char* caption);
