#include "console.h"

#include "platform/errortext.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Constant-initialised and trivially destroyed, so the viewer list's disconnect lines can still
// take it while the program's static objects are being destroyed. Always the last lock taken.
std::mutex consoleLock;

// The prefix is taken under the lock too, so the times of the lines never run backwards.
void WriteLine(bool prefixed, const std::string& text)
{
    std::lock_guard<std::mutex> hold(consoleLock);
    std::string line;
    if (prefixed)
        PrintLinePrefix(line);
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void PrintLinePrefix(std::string& line)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[128];
    char time[128];
    if (std::strftime(date, sizeof date, "%x", &local) == 0)
        date[0] = '\0';
    if (std::strftime(time, sizeof time, "%X", &local) == 0)
        time[0] = '\0';
    line += date;
    line += ' ';
    line += time;
    line += " * ";
}

void ConsoleLine(const std::string& text)
{
    WriteLine(false, text);
}

void ConsoleEvent(const std::string& text)
{
    WriteLine(true, text);
}

void ConsoleError(const char* label, int code)
{
    if (code == 0)
        return;
    std::string text = SystemErrorText(code);
    if (text.empty())
        return;
    ConsoleEvent(label + text);
}
