// System message texts for error codes; an empty result means the system has none.
#pragma once

#include <string>

// errno values (positive) and name-lookup errors (negative EAI_* values).
std::string SystemErrorText(int code);
// libcurl's text for a CURLcode, taken from the library only when the process already has it loaded.
std::string InternetErrorText(int code);

std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
