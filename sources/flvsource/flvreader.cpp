#include "flvreader.h"

#include "errorhandler.h"
#include "flvformat.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/errortext.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char kAgent[] = "Norvane Castdeck";
// A transfer that has brought no byte for this long fails: a read during playback never waits for
// ever, also where no stop comes to end it. The open has its own, shorter bound.
constexpr long kStallSeconds = 60;
// The platform's open by address follows redirects, so many and only to these.
constexpr long kMaxRedirects = 10;
// Bytes the transfer may bring ahead of the reads before it is held back.
constexpr size_t kMaxPending = size_t(1) << 20;
constexpr int kPollMs = 1000;

void InitTransfers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The library's global state lives as long as the process: it must not be unloaded with
        // this plug-in and set up afresh at every start.
        PinLoadedLibrary("libcurl.so.4");
    });
}

bool StartsWith(const char16_t* name, const char16_t* prefix)
{
    for (; *prefix; ++name, ++prefix)
        if (*name != *prefix)
            return false;
    return true;
}

// Takes the current tag's sizes and time from tagHeader and makes room for its rest: false when the
// room cannot be had.
bool PrepareTagBody(CFlvFile* file)
{
    file->tagBodySize = flv::DataSize(file->tagHeader) + 3;
    // The full time, TimestampExtended above the 24 bits, so that long files keep real time.
    file->timestamp = flv::ReadTimestamp(file->tagHeader);
    std::free(file->tagBody);
    file->tagBody = static_cast<uint8_t*>(std::malloc(file->tagBodySize));
    if (!file->tagBody) {
        file->tagBodySize = 0;
        return false;
    }
    return true;
}

// The first tag's DataSize, from the head block; room for its body and PreviousTagSize.
bool PrepareFirstTag(CFlvFile* file)
{
    file->firstTagSize = flv::DataSize(file->header + flv::kStreamHeadBytes) + flv::kPreviousTagSizeBytes;
    std::free(file->firstTag);
    file->firstTag = static_cast<uint8_t*>(std::malloc(file->firstTagSize));
    if (!file->firstTag) {
        file->firstTagSize = 0;
        return false;
    }
    return true;
}

// The rest of the head, as both readers take it once its 24 bytes are in: bytes that are not FLV are
// refused (nothing is relayed from them as if they were tags), then the first tag's body and
// PreviousTagSize. readBytes(to, n) reads n bytes and tells whether all came. 1 read, 0 not.
template <class ReadBytes>
int ReadHead(CFlvFile* file, bool* refused, ReadBytes readBytes)
{
    if (!file->IsFlv()) {
        *refused = true;
        return 0;
    }
    if (!PrepareFirstTag(file))
        return 0;
    return readBytes(file->firstTag, size_t(file->firstTagSize)) ? 1 : 0;
}

}  // namespace

bool IsRemoteName(const char16_t* name)
{
    return StartsWith(name, u"http://") || StartsWith(name, u"https://") || StartsWith(name, u"ftp://");
}

// ---- local files ----

CLocalFile::~CLocalFile()
{
    Close();
}

bool CLocalFile::Read(uint8_t* to, size_t n)
{
    lastError_ = 0;
    if (!file)
        return false;
    return file->Read(to, n, deadline_, &lastError_) == n;
}

int CLocalFile::Open(const char16_t* name)
{
    Close();
    refused_ = false;
    file.reset(new (std::nothrow) CLocalInput);
    if (!file || !file->Start(Utf16ToUtf8(name))) {
        ForwardReport(params, CErrorHandler::kSystemError, file ? errno : ENOMEM);
        file.reset();
        return 0;
    }
    // The head must come within the open's time; the reads after it wait as long as the file does.
    deadline_ = MonotonicMs() + kLocalOpenWaitMs;
    const int result = Read(header, sizeof header) ? ReadHeader() : 0;
    deadline_ = CLocalInput::kNoDeadline;
    if (lastError_ != 0) {
        // Not opened, or nothing came in time: there is no file to read tags from.
        ForwardReport(params, CErrorHandler::kSystemError, lastError_);
        Close();
        return 0;
    }
    return result;
}

int CLocalFile::ReadHeader()
{
    if (!file)
        return 0;
    return ReadHead(this, &refused_, [this](uint8_t* to, size_t n) { return Read(to, n); });
}

int CLocalFile::ReadTag()
{
    if (!file || refused_)
        return 0;
    const size_t got = file->Read(tagHeader, sizeof tagHeader, CLocalInput::kNoDeadline, &lastError_);
    if (got == 0)
        return lastError_ ? 0 : -1;
    if (got < sizeof tagHeader || !PrepareTagBody(this))
        return 0;
    return Read(tagBody, tagBodySize) ? 1 : 0;
}

void CLocalFile::Abort()
{
    if (file)
        file->Abort();
}

void CLocalFile::Close()
{
    if (file) {
        file->Close();
        file.reset();
    }
}

// ---- remote files ----

CRemoteFile::~CRemoteFile()
{
    Close();
}

void CRemoteFile::Report(int kind, intptr_t value)
{
    ForwardReport(params, kind, value);
}

size_t CRemoteFile::OnData(char* data, size_t size, size_t count, void* context)
{
    auto self = static_cast<CRemoteFile*>(context);
    size_t n = size * count;
    self->answered_ = true;
    bool readerWaits = self->target_ && self->targetFilled_ < self->targetWanted_;
    // Nobody waits and enough is ahead: held back until a read needs more.
    if (!readerWaits && self->pending_.size() - self->pendingStart_ >= kMaxPending) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t taken = 0;
    if (readerWaits) {
        taken = std::min(n, self->targetWanted_ - self->targetFilled_);
        std::memcpy(self->target_ + self->targetFilled_, data, taken);
        self->targetFilled_ += taken;
    }
    if (taken < n) {
        try {
            self->pending_.insert(self->pending_.end(), data + taken, data + n);
        } catch (const std::bad_alloc&) {
            return 0;  // the transfer ends with a write error
        }
    }
    return n;
}

bool CRemoteFile::Begin()
{
    if (urlHandle) {
        curl_multi_remove_handle(internetHandle, urlHandle);
    } else {
        urlHandle = curl_easy_init();
        if (!urlHandle) {
            failure_ = CURLE_OUT_OF_MEMORY;
            return false;
        }
    }
    pending_.clear();
    pendingStart_ = 0;
    paused_ = answered_ = done_ = false;
    failure_ = 0;
    curl_easy_setopt(urlHandle, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(urlHandle, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(urlHandle, CURLOPT_USERAGENT, kAgent);
    // Redirects to http and https only (never to a file or another scheme); certificates are
    // checked on every hop, and credentials go to no host other than the one they were given for.
    curl_easy_setopt(urlHandle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(urlHandle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(urlHandle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(urlHandle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(urlHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(urlHandle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(urlHandle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(urlHandle, CURLOPT_WRITEFUNCTION, &CRemoteFile::OnData);
    curl_easy_setopt(urlHandle, CURLOPT_WRITEDATA, this);
    if (!caFile.empty())
        curl_easy_setopt(urlHandle, CURLOPT_CAINFO, caFile.c_str());
    if (curl_multi_add_handle(internetHandle, urlHandle) != CURLM_OK) {
        failure_ = CURLE_FAILED_INIT;
        return false;
    }
    return true;
}

bool CRemoteFile::Pump(int waitMs)
{
    int running = 0;
    curl_multi_perform(internetHandle, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(internetHandle, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == urlHandle) {
            done_ = true;
            failure_ = message->data.result;
        }
    }
    if (done_)
        return false;
    bool satisfied = target_ ? targetFilled_ >= targetWanted_ : answered_;
    if (!satisfied && !aborted_)
        curl_multi_poll(internetHandle, nullptr, 0, waitMs, nullptr);
    return true;
}

int CRemoteFile::WaitMs()
{
    if (deadline_ == kNoDeadline)
        return kPollMs;
    return int(std::clamp<int64_t>(deadline_ - MonotonicMs(), 0, kPollMs));
}

bool CRemoteFile::PastDeadline()
{
    if (deadline_ == kNoDeadline || MonotonicMs() < deadline_)
        return false;
    failure_ = CURLE_OPERATION_TIMEDOUT;
    return true;
}

bool CRemoteFile::AwaitAnswer()
{
    while (!answered_ && !done_) {
        if (aborted_) {
            failure_ = CURLE_ABORTED_BY_CALLBACK;
            return false;
        }
        if (PastDeadline())
            return false;
        Pump(WaitMs());
    }
    return answered_ || failure_ == CURLE_OK;
}

long CRemoteFile::Read(uint8_t* to, size_t n)
{
    size_t available = pending_.size() - pendingStart_;
    size_t filled = std::min(n, available);
    if (filled) {
        std::memcpy(to, pending_.data() + pendingStart_, filled);
        pendingStart_ += filled;
    }
    if (pendingStart_ == pending_.size()) {
        pending_.clear();
        pendingStart_ = 0;
    } else if (pendingStart_ >= kMaxPending / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
        pendingStart_ = 0;
    }
    if (filled < n) {
        target_ = to;
        targetWanted_ = n;
        targetFilled_ = filled;
        bool late = false;
        while (targetFilled_ < targetWanted_ && !done_ && !aborted_) {
            if (paused_) {
                paused_ = false;
                curl_easy_pause(urlHandle, CURLPAUSE_CONT);  // may deliver at once
                continue;
            }
            if ((late = PastDeadline()))
                break;
            Pump(WaitMs());
        }
        filled = targetFilled_;
        target_ = nullptr;
        if (aborted_)
            failure_ = CURLE_ABORTED_BY_CALLBACK;
        else if (late)
            failure_ = CURLE_OPERATION_TIMEDOUT;
    }
    bytesRead = static_cast<uint32_t>(filled);
    if (filled < n && failure_ != CURLE_OK)
        return -1;
    return static_cast<long>(filled);
}

bool CRemoteFile::AskCredentials(long status)
{
    std::string site;
    if (CURLU* parsed = curl_url()) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            site = std::string(scheme) + "://" + host + ":" + port;
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
        curl_url_cleanup(parsed);
    }
    char user[256] = {}, password[256] = {};
    int given = AskHostCredentials(site.c_str(), user, password, sizeof user);
    if (given) {
        // The library keeps its own copies; ours are wiped below.
        bool proxy = status == 407;
        curl_easy_setopt(urlHandle, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, user);
        curl_easy_setopt(urlHandle, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, password);
        curl_easy_setopt(urlHandle, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    explicit_bzero(password, sizeof password);
    return given != 0;
}

int CRemoteFile::Open(const char16_t* name)
{
    Close();
    InitTransfers();
    aborted_ = false;
    refused_ = false;
    url_ = Utf16ToUtf8(name);
    isFtp_ = StartsWith(name, u"ftp://");

    internetHandle = curl_multi_init();
    if (!internetHandle) {
        Report(CErrorHandler::kInternetError, CURLE_OUT_OF_MEMORY);
        return 0;
    }
    // A transfer that cannot start or brings no answer leaves no address to read from.
    auto dropAddress = [this] {
        Report(CErrorHandler::kInternetError, failure_);
        ForgetAddress();
        return 0;
    };
    // The open runs on the program's window thread: it gets its answer and the head in a bounded
    // time, or it fails. Only the user's time in the credentials prompt is not counted.
    struct DeadlineEnd {
        CRemoteFile* self;
        ~DeadlineEnd() { self->deadline_ = kNoDeadline; }
    } deadlineEnd{this};
    deadline_ = MonotonicMs() + kRemoteOpenWaitMs;
    if (!Begin() || !AwaitAnswer())
        return dropAddress();

    // ftp has no status to look at.
    while (!isFtp_) {
        long status = 0;
        curl_easy_getinfo(urlHandle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200)
            break;
        if (status == 401 || status == 407) {
            // Asked by the host the redirects led to: the credentials are for that one, and the
            // request goes to it straight.
            char* reached = nullptr;
            if (curl_easy_getinfo(urlHandle, CURLINFO_EFFECTIVE_URL, &reached) == CURLE_OK && reached)
                url_ = reached;
            if (AskCredentials(status)) {
                deadline_ = MonotonicMs() + kRemoteOpenWaitMs;
                if (!Begin() || !AwaitAnswer())
                    return dropAddress();
                continue;
            }
            Report(CErrorHandler::kInternetError, CURLE_LOGIN_DENIED);
        }
        // An error page is not relayed as if it were the file.
        refused_ = true;
        return 0;
    }

    long got = Read(header, sizeof header);
    if (got < 0)
        return dropAddress();
    if (got < static_cast<long>(sizeof header))
        return 0;
    return ReadHeader();
}

int CRemoteFile::ReadHeader()
{
    if (!urlHandle)
        return 0;
    return ReadHead(this, &refused_, [this](uint8_t* to, size_t n) {
        long got = Read(to, n);
        if (got < 0) {
            Report(CErrorHandler::kInternetError, failure_);
            ForgetAddress();
            return false;
        }
        return got == static_cast<long>(n);
    });
}

int CRemoteFile::ReadTag()
{
    if (!urlHandle || refused_)
        return 0;
    long got = Read(tagHeader, sizeof tagHeader);
    if (got < 0)
        return 0;
    if (got == 0)
        return -1;
    if (got < static_cast<long>(sizeof tagHeader) || !PrepareTagBody(this))
        return 0;
    got = Read(tagBody, tagBodySize);
    if (got < 0) {
        if (!aborted_)
            Report(CErrorHandler::kInternetError, failure_);
        return 0;
    }
    return got == static_cast<long>(tagBodySize) ? 1 : 0;
}

void CRemoteFile::Abort()
{
    aborted_ = true;
    if (internetHandle)
        curl_multi_wakeup(internetHandle);
}

void CRemoteFile::ForgetAddress()
{
    if (urlHandle) {
        if (internetHandle)
            curl_multi_remove_handle(internetHandle, urlHandle);
        curl_easy_cleanup(urlHandle);
        urlHandle = nullptr;
    }
}

void CRemoteFile::Close()
{
    ForgetAddress();
    if (internetHandle) {
        curl_multi_cleanup(internetHandle);
        internetHandle = nullptr;
    }
}
