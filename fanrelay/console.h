// The console log: every thread of the relay writes through it, one whole line at a time.
#pragma once

#include "platform/socket.h"  // DottedAddress, for the lines that name a viewer

#include <cstdint>
#include <string>

// Appends the line prefix: the locale's short date, a blank, its time, " * ".
void PrintLinePrefix(std::string& line);
// A line without the prefix.
void ConsoleLine(const std::string& text);
// A line that starts with the prefix.
void ConsoleEvent(const std::string& text);
// The prefixed line label + the system's text for code; nothing when code is 0 or has no text.
void ConsoleError(const char* label, int code);
