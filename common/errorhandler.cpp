/*
 * Turns a report's kind and value into UTF-16 text and hands it to the status callback. Plain text
 * goes straight through without the lock, while error codes are looked up and converted into one
 * shared buffer. The forwarders reach the reporter through a stream's parameters.
 */
#include "errorhandler.h"

#include "platform/errortext.h"
#include "streamparams.h"

#include <string>

CErrorHandler::CErrorHandler(StatusTarget target, void* context)
    : target(target), targetContext(context), text{}
{
}

void CErrorHandler::Show(const char16_t* shown)
{
    if (target)
        target(targetContext, shown);
}

void CErrorHandler::Report(int kind, intptr_t value)
{
    switch (kind) {
    case kText:
        Show(value ? reinterpret_cast<const char16_t*>(value) : u"");
        break;
    case kSystemError:
        ReportSystemError(static_cast<int>(value));
        break;
    case kInternetError:
        ReportInternetError(static_cast<int>(value));
        break;
    default:
        break;
    }
}

// Fetches into text; a message that needs more than 159 units reads as none.
void CErrorHandler::ShowFetched(const char* message)
{
    std::u16string converted = message ? Utf8ToUtf16(message) : std::u16string();
    if (converted.empty() || converted.size() >= static_cast<size_t>(kTextUnits))
        converted = u"Unknown error.";
    converted.copy(text, converted.size());
    // copy() adds no terminator; at the longest, 159 units, this fills the last element.
    text[converted.size()] = 0;
    Show(text);
}

void CErrorHandler::ReportSystemError(int code)
{
    if (code == 0)
        return;
    // Held until the target returns, since Show passes the shared buffer itself; the target must
    // not report an error code from inside the call.
    std::lock_guard<std::mutex> lock(textLock_);
    std::string message = SystemErrorText(code);
    ShowFetched(message.empty() ? nullptr : message.c_str());
}

void CErrorHandler::ReportInternetError(int code)
{
    if (code == 0)
        return;
    std::lock_guard<std::mutex> lock(textLock_);
    std::string message = InternetErrorText(code);
    // ShowFetched gets null only when both lookups come back empty.
    if (message.empty())
        message = SystemErrorText(code);
    ShowFetched(message.empty() ? nullptr : message.c_str());
}

void ForwardReport(const StreamParams* params, int kind, intptr_t value)
{
    if (params && params->errorHandler)
        params->errorHandler->Report(kind, value);
}

void ForwardSinkReport(const StreamParams* params, int kind, intptr_t value)
{
    // Tests only the status; ForwardReport handles a missing reporter.
    if (params && LoadShared(params->status) != kStatusStopping)
        ForwardReport(params, kind, value);
}
