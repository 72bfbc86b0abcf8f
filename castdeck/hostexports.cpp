// The functions plug-ins find in the host by name. The program and its window tests export them.
#include "hostprompts.h"
#include "platform/dynlib.h"

extern "C" __attribute__((visibility("default"))) void CastdeckMessageBox(const char* text, const char* caption)
{
    hostprompts::ShowMessage(text, caption);
}

extern "C" __attribute__((visibility("default"))) int CastdeckCredentials(const char* site, char* user,
                                                                          char* password, int size)
{
    return hostprompts::AskCredentials(site, user, password, size);
}

// The exported functions have the types plug-ins look them up as.
[[maybe_unused]] static const HostMessageBoxProc kBoxCheck = &CastdeckMessageBox;
[[maybe_unused]] static const HostCredentialsProc kCredentialsCheck = &CastdeckCredentials;
