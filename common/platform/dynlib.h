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
// PinModule for a library that is already loaded, named by its file name; nothing when it is not.
void PinLoadedLibrary(const char* fileName);
// PinModule for the loaded library that holds address (code or data of its own): for work it started
// that goes on after its user is done with it.
void PinModuleOf(const void* address);
// The loader's text for the last failure.
std::string LastModuleError();
// The folder that holds the running program, with a trailing slash.
std::string ProgramFolder();

// The host program exports this; plug-ins reach it by name. Caption and text are UTF-8.
using HostMessageBoxProc = void (*)(const char* text, const char* caption);
constexpr const char* kHostMessageBoxName = "CastdeckMessageBox";
// Shows a message box through the host, or writes the text to stderr when the host has none.
void ShowHostMessage(const char* text, const char* caption);

// The host program's credentials prompt, exported like the message box: asks the user for a name and
// a password for site (UTF-8, e.g. "http://host:port"). Fills user and password as zero-terminated
// UTF-8 of at most size - 1 bytes each. Returns 1 when the user gave them, 0 when cancelled.
// Called from a plug-in's worker thread; the host answers on its own GUI thread.
using HostCredentialsProc = int (*)(const char* site, char* user, char* password, int size);
constexpr const char* kHostCredentialsName = "CastdeckCredentials";
// Asks through the host; 0 (no answer) when the host has no prompt.
int AskHostCredentials(const char* site, char* user, char* password, int size);
