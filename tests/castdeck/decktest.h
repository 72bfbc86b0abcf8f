// Helpers for the program's window tests: the settings store as the program finds it, waits that
// serve Qt's events, the loopback set-up of a stream and the screenshot folder.
#pragma once

#include "pagetest.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

class QWidget;
class TMainForm;

namespace decktest {

// The settings store as the program finds it, shared with the page tests; the store is the test's
// own.
using pagetest::ClearStored;
using pagetest::SetStored;
using pagetest::Stored;
using pagetest::Values;

// Waits, serving Qt's events, until done() holds or the time is up.
bool WaitFor(const std::function<bool()>& done, int milliseconds = 30000);
// Answers the next modal dialog whose text or caption contains match by clicking the button with
// that text; polled while the caller's dialog runs.
void AnswerNextBox(const QString& match, const QString& button);

// Where the test run leaves its pictures of the window (the build folder's screenshots/).
QString ScreenshotPath(const QString& name);

// Runs the current test again in a network namespace of its own, with loopback up and then the shell
// commands of setUp, so that whatever a stream listens on is seen by no other network. True in the run
// inside, where the test goes on; false in the outer run, which has waited for the inner one and
// taken over its result (or marked the test skipped where no namespace can be made).
bool InOwnNetwork(const QString& setUp = {});

// The window as a user leaves it for a stream: the pull sink on 127.0.0.1 at a free port, and the
// player server (when enabled) likewise.
void UseLoopback(TMainForm& form);

}  // namespace decktest
