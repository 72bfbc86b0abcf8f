/*
 * Keeps a fixed table of displays, each with one pending error code: Register claims a slot,
 * Handler fills it, Take empties it. Errors are matched to slots by display pointer alone. One
 * mutex serialises changes to the table and the process-wide handler, while Handler and Take rely
 * on the atomics.
 */
#include "xerrortrap.h"

#include <atomic>
#include <mutex>

namespace xerrortrap {

namespace {

struct Slot {
    std::atomic<Display*> display{nullptr};
    std::atomic<int> code{0};
};

// The handler runs inside Xlib on any thread; it only reads these slots, never takes a lock.
constexpr int kSlots = 16;
Slot slots[kSlots];

std::mutex installLock;
int registered = 0;
XErrorHandler previous = nullptr;

int Handler(Display* display, XErrorEvent* event)
{
    for (Slot& slot : slots) {
        if (slot.display.load(std::memory_order_acquire) == display) {
            int none = 0;
            // Swaps only from 0, so the first error stays: code 3 followed by 9 leaves 3 until
            // Take.
            slot.code.compare_exchange_strong(none, event->error_code);
            return 0;
        }
    }
    return previous ? previous(display, event) : 0;
}

Slot* Find(Display* display)
{
    for (Slot& slot : slots)
        if (slot.display.load(std::memory_order_acquire) == display)
            return &slot;
    return nullptr;
}

}  // namespace

bool Register(Display* display)
{
    std::lock_guard<std::mutex> lock(installLock);
    for (Slot& slot : slots) {
        Display* empty = nullptr;
        if (slot.display.compare_exchange_strong(empty, display, std::memory_order_acq_rel)) {
            // Drops a code the slot's former connection never took.
            slot.code.store(0);
            // Only the step from 0 to 1 installs; installing twice would make previous Handler
            // itself, which would then recurse.
            if (registered++ == 0)
                previous = XSetErrorHandler(Handler);
            return true;
        }
    }
    return false;
}

void Unregister(Display* display)
{
    std::lock_guard<std::mutex> lock(installLock);
    // An unknown display leaves the count untouched.
    Slot* slot = Find(display);
    if (!slot)
        return;
    slot->display.store(nullptr, std::memory_order_release);
    if (--registered == 0) {
        XErrorHandler current = XSetErrorHandler(previous);
        // Someone replaced ours meanwhile: theirs stays.
        if (current != Handler)
            XSetErrorHandler(current);
        previous = nullptr;
    }
}

int Take(Display* display)
{
    Slot* slot = Find(display);
    // Reads and clears in one step, so an error arriving meanwhile isn't lost.
    return slot ? slot->code.exchange(0) : 0;
}

std::string Text(Display* display, int code)
{
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
}

}  // namespace xerrortrap
