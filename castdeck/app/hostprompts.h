// The host's message box and credentials prompt, which plug-ins reach by name (CastdeckMessageBox,
// CastdeckCredentials). Both may be called from any thread; the dialogs always run on the GUI thread.
#pragma once

namespace hostprompts {

// Shows text with caption and an OK button; returns when it is dismissed or cancelled.
void ShowMessage(const char* text, const char* caption);
// Asks for a name and a password for site. 1 when given, 0 when refused or cancelled.
int AskCredentials(const char* site, char* user, char* password, int size);

// Called by the stop before it joins the plug-ins' threads: every prompt a worker waits for is
// answered 0 at once, and prompts from workers are refused until Resume, so that a join can never
// wait for a dialog the blocked GUI thread cannot show.
void CancelPending();
// Called by the start: workers may prompt again.
void Resume();
// How many workers wait for a prompt the GUI thread has not answered yet.
int Waiting();

}  // namespace hostprompts
