// Linked into the Qt test programs only: they run without LeakSanitizer's end-of-process check.
// Qt's own threads end detached while the application object goes away, and the check, which stops
// and reads every thread, now and then crashes on one caught mid-exit ("Tracer caught signal 11")
// after every test has passed; waiting for the thread count to settle first did not avoid it. Address
// and undefined-behaviour checks stay on, and every program without Qt keeps the leak check.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}
