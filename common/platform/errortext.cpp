/*
 * Turns error numbers into the text of the library that defines them, and converts strings between
 * UTF-8 and UTF-16. The lookups treat a null or "Unknown error" answer as no text and return an
 * empty string. The conversions report no errors: a piece they cannot decode becomes U+FFFD and
 * the scan goes on after it.
 */
#include "errortext.h"

#include <cstring>

#include <dlfcn.h>
#include <netdb.h>

std::string SystemErrorText(int code)
{
    if (code < 0) {
        const char* text = gai_strerror(code);
        if (!text || std::strncmp(text, "Unknown error", 13) == 0)
            return {};
        return text;
    }
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return {};
    return text;
}

std::string InternetErrorText(int code)
{
    // Like looking in an already loaded module's message table: libcurl is not loaded for this.
    void* module = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (!module)
        return {};
    std::string result;
    using StrErrorProc = const char* (*)(int);
    if (auto proc = reinterpret_cast<StrErrorProc>(dlsym(module, "curl_easy_strerror"))) {
        const char* text = proc(code);
        if (text && std::strncmp(text, "Unknown error", 13) != 0)
            result = text;
    }
    // The text lives in the library, so it is copied into result before this reference is given
    // back.
    dlclose(module);
    return result;
}

std::u16string Utf8ToUtf16(const std::string& text)
{
    std::u16string out;
    // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else { out.push_back(u'\uFFFD'); ++i; continue; }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // Only the lead byte is skipped, so the bytes after it are looked at afresh: E2 41 gives
        // U+FFFD and then 'A'.
        if (!ok) { out.push_back(u'\uFFFD'); ++i; continue; }
        i += extra + 1;
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xF600 here, whose upper bits give D83D and lower ten
            // bits DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // A high surrogate counts only with a low one right after it: D83D DE00 joins to U+1F600,
        // and the extra ++i steps over the second unit. A surrogate without its partner becomes
        // U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        // The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2
        // 82 AC.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}
