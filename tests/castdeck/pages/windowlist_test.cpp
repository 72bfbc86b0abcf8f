// The window list and the properties dialog on a private Xvfb with openbox: which windows are
// listed and how, the desktop row, flashing, reading and moving a window.
#include "pagetest.h"
#include "properties.h"
#include "streamsframe.h"
#include "testkit.h"
#include "windowlist.h"

#include <QCheckBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// X names its mouse buttons with macros that hide the dialog's buttons of the same names.
#undef Button1
#undef Button2
#undef Button3
#undef Button5

#include <map>
#include <optional>

using pagetest::PageTest;
using pagetest::WaitFor;

namespace {

// The test's own connection and windows.
class Windows {
public:
    // A null name makes Xlib connect to the display named by the environment, so the server has to
    // be running before this object is made. If the connection fails, Open() reports it, and no
    // other method may be called then.
    Windows() : display_(XOpenDisplay(nullptr)) {}
    ~Windows()
    {
        if (!display_)
            return;
        // The windows go before the connection does, as destroying them needs it.
        for (Window window : made_)
            XDestroyWindow(display_, window);
        XCloseDisplay(display_);
    }

    bool Open() const { return display_ != nullptr; }

    // Makes a top-level window and returns once the X server has processed the requests. The
    // window manager reacts in its own time after that, so callers wait for Managed() before they
    // rely on it. Without a title the name property is not set at all, and with `map` false the
    // window exists but is not shown.
    Window Make(int x, int y, int width, int height, const std::optional<std::string>& title, bool map = true)
    {
        Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width),
                                            unsigned(height), 0, 0, 0xffffff);
        XSizeHints hints{};
        // Marks position and size as chosen by the user, which asks the window manager to respect
        // them and not place the window itself. The hints must be on the window before it is
        // mapped, because the manager reads them when it takes the window over.
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = width;
        hints.height = height;
        XSetWMNormalHints(display_, window, &hints);
        if (title) {
            XChangeProperty(display_, window, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title->data()), int(title->size()));
        }
        if (map)
            XMapWindow(display_, window);
        // The list and the dialog may look at the window over another connection, so the requests
        // must not linger in this one's output buffer.
        XSync(display_, False);
        made_.push_back(window);
        return window;
    }

    void Iconify(Window window)
    {
        // Only sends a request to the window manager; the hidden state appears later, and callers
        // wait for it with HasState().
        XIconifyWindow(display_, window, DefaultScreen(display_));
        XSync(display_, False);
    }

    // False creates the atom when no one has used the name yet, so the result can be compared and
    // sent without a check for None.
    Atom Intern(const char* name) { return XInternAtom(display_, name, False); }

    // Reads a property made of 32-bit items, at most 1024 of them. A property that is absent, has
    // another type or another item size gives an empty list, so callers need no separate error
    // path.
    std::vector<unsigned long> Property(Window window, const char* name, Atom type)
    {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display_, window, Intern(name), 0, 1024, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            // Xlib hands out 32-bit items as an array of C longs, which are 8 bytes each on 64-bit
            // Linux. Reading them as uint32_t would give every value split in two there.
            auto* items = reinterpret_cast<unsigned long*>(data);
            values.assign(items, items + count);
        }
        // Freed even when the format did not match, since Xlib may have allocated a buffer in that
        // case as well.
        if (data)
            XFree(data);
        return values;
    }

    // True once the window manager has listed the window on the root. A window that was made but
    // not mapped does not get there, so do not wait for one.
    bool Managed(Window window)
    {
        for (unsigned long id : Property(DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            if (id == window)
                return true;
        }
        return false;
    }

    Window Active()
    {
        std::vector<unsigned long> active = Property(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return active.empty() ? None : Window(active[0]);
    }

    // Returns once the window manager has handled every request sent to it before this call: it handles
    // them in order, and this one shows on the window.
    void Barrier(Window window)
    {
        // The order matters. The window normally starts without this state, so waiting for its
        // removal alone would be satisfied at once. Seeing it appear and then vanish shows that
        // the manager has worked through both requests, and the window ends as it began.
        for (long action : {1L, 0L}) {  // add, then remove
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = Intern("_NET_WM_STATE");
            event.xclient.format = 32;
            event.xclient.data.l[0] = action;
            event.xclient.data.l[1] = long(Intern("_NET_WM_STATE_ABOVE"));
            event.xclient.data.l[3] = 1;
            // Changes to a mapped window's state are requested by a message to the root window
            // with these two masks, which is how it reaches the window manager.
            XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
            XSync(display_, False);
            // Waits inside the loop, so the remove is not sent before the add has shown.
            EXPECT_TRUE(testkit::Eventually([&] { return HasState(window, "_NET_WM_STATE_ABOVE") == (action == 1); }));
        }
    }

    bool HasState(Window window, const char* state)
    {
        Atom wanted = Intern(state);
        for (unsigned long atom : Property(window, "_NET_WM_STATE", XA_ATOM)) {
            if (atom == wanted)
                return true;
        }
        return false;
    }

    // The window manager's frame around the window: its outer rectangle on the screen.
    WindowRect Frame(Window window)
    {
        // Walks up from the window until the parent is the root. The window reached that way is
        // the manager's frame, or the window itself as long as nothing has framed it.
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        Window top = window;
        while (XQueryTree(display_, top, &root, &parent, &children, &count)) {
            // XQueryTree allocates the list of children on every step; only the parent is of use
            // here.
            if (children)
                XFree(children);
            if (parent == root || parent == None)
                break;
            top = parent;
        }
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display_, top, &root, &x, &y, &width, &height, &border, &depth);
        // The X size leaves the border out, so it is added on both sides: a width of 200 with a
        // border of 1 gives 202. The position is relative to the root and so already in screen
        // coordinates.
        return {x, y, int(width + 2 * border), int(height + 2 * border)};
    }

private:
    Display* display_;
    std::vector<Window> made_;
};

struct Row {
    int index;
    QStringList cells;
    WindowHandle window;
};

// Reads the table back as text, keyed by title. Two rows with one title would leave only the later
// one, so the tests give each window a title of its own. Column 0 must have an item in every row,
// as it also carries the window handle; a missing item elsewhere becomes an empty cell, so there
// are always six.
std::map<QString, Row> Rows(const TStreamFrm& page)
{
    std::map<QString, Row> rows;
    for (int row = 0; row < page.WindowsList->rowCount(); ++row) {
        Row entry{row, {}, WindowHandle(page.WindowsList->item(row, 0)->data(Qt::UserRole).toULongLong())};
        for (int column = 0; column < 6; ++column) {
            QTableWidgetItem* item = page.WindowsList->item(row, column);
            entry.cells << (item ? item->text() : QString());
        }
        rows[entry.cells[0]] = entry;
    }
    return rows;
}

// Same order as columns 1 to 4 of the table, which lets a rectangle be compared with `cells.mid(1,
// 4)`. The move test uses it for readable output when two rectangles differ.
QStringList RectCells(const WindowRect& rect)
{
    return {QString::number(rect.left), QString::number(rect.top), QString::number(rect.width),
            QString::number(rect.height)};
}

// Gives each test its own X server and a connection for making windows there. The server must come
// up before the connection and go down after it; SetUp, TearDown and the order of the two members
// all keep to that.
class WindowList : public PageTest {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        server_ = std::make_unique<pagetest::XServer>();
        // A machine without the server skips the test. The test body does not run then, but
        // TearDown does, with `windows_` still null.
        if (!server_->Started())
            GTEST_SKIP() << "no X server for the window list: " << server_->Error().toStdString();
        windows_ = std::make_unique<Windows>();
        ASSERT_TRUE(windows_->Open());
    }
    void TearDown() override
    {
        // The destructor still sends requests, so the connection has to be closed while the server
        // is running.
        windows_.reset();
        server_.reset();
    }

    // Selects the row of a title in the list.
    void Select(TStreamFrm& page, const QString& title)
    {
        std::map<QString, Row> rows = Rows(page);
        // A failed ASSERT leaves only this helper, not the test that called it. It also keeps the
        // lookup below from inserting an empty row whose index would be meaningless.
        ASSERT_TRUE(rows.count(title)) << title.toStdString();
        page.WindowsList->selectRow(rows[title].index);
    }

    std::unique_ptr<pagetest::XServer> server_;
    std::unique_ptr<Windows> windows_;
};

TEST_F(WindowList, ListsVisibleTitledWindowsAfterTheDesktopRow)
{
    const std::string longTitle(2000, 'L');
    Window zeta = windows_->Make(300, 200, 220, 120, "Zeta window");
    Window alpha = windows_->Make(100, 80, 200, 150, "Alpha window");
    Window hidden = windows_->Make(50, 50, 100, 100, "Hidden window", false);
    Window untitled = windows_->Make(60, 60, 100, 100, std::nullopt);
    Window longOne = windows_->Make(400, 300, 100, 60, longTitle);
    Window small = windows_->Make(500, 400, 120, 90, "Minimized window");
    // The hidden window is left out because the manager does not take over a window that is not
    // mapped. The untitled one is waited for, so that its absence from the list is due to the
    // missing title and not to bad timing.
    ASSERT_TRUE(WaitFor([&] {
        return windows_->Managed(zeta) && windows_->Managed(alpha) && windows_->Managed(untitled) &&
               windows_->Managed(longOne) && windows_->Managed(small);
    }));
    windows_->Iconify(small);
    ASSERT_TRUE(WaitFor([&] { return windows_->HasState(small, "_NET_WM_STATE_HIDDEN"); }));
    (void)hidden;

    TStreamFrm page;
    page.OnRefresh();
    std::map<QString, Row> rows = Rows(page);
    ASSERT_TRUE(rows.count("Desktop Screen"));
    const Row& desktop = rows["Desktop Screen"];
    EXPECT_EQ(desktop.index, 0);
    // Handle 0 stands for the whole desktop, which is also what SelectedWindow() returns right
    // after a refresh.
    EXPECT_EQ(desktop.window, 0u);
    EXPECT_EQ(desktop.cells, (QStringList{"Desktop Screen", "0", "0", "1280", "1024", "No"}));
    EXPECT_EQ(page.SelectedWindow(), 0u);
    EXPECT_EQ(page.WindowsList->selectedItems().first()->row(), 0);

    EXPECT_FALSE(rows.count("Hidden window"));
    // The untitled window has no key to look up, so every row is compared by handle.
    for (const auto& [title, row] : rows)
        EXPECT_NE(row.window, WindowHandle(untitled)) << "an untitled window is listed";

    ASSERT_TRUE(rows.count("Alpha window"));
    EXPECT_EQ(rows["Alpha window"].window, WindowHandle(alpha));
    // The list shows the outer frame, not the client area of 200x150 the window was made with.
    EXPECT_EQ(rows["Alpha window"].cells.mid(1, 4), RectCells(windows_->Frame(alpha)));
    EXPECT_EQ(rows["Alpha window"].cells[5], "No");
    ASSERT_TRUE(rows.count("Minimized window"));
    EXPECT_EQ(rows["Minimized window"].cells[5], "Yes");
    // The properties dialog reads the same state.
    page.PropertiesForm->targetWindow = WindowHandle(small);
    page.PropertiesForm->ReadTarget();
    EXPECT_TRUE(page.PropertiesForm->Minim->isChecked());
    // The title column is cut, but the row still leads to the right window, as the next check on
    // its handle shows.
    const QString cut(1022, 'L');
    ASSERT_TRUE(rows.count(cut)) << "the 2000-character title is listed cut to 1022";
    EXPECT_EQ(rows[cut].window, WindowHandle(longOne));

    // Windows follow in the order of their titles.
    EXPECT_LT(rows["Alpha window"].index, rows[cut].index);
    EXPECT_LT(rows[cut].index, rows["Minimized window"].index);
    EXPECT_LT(rows["Minimized window"].index, rows["Zeta window"].index);

    // A window picked by the user is what the start grabs, until the next build.
    Select(page, "Zeta window");
    EXPECT_EQ(page.SelectedWindow(), WindowHandle(zeta));
    page.OnRefresh();
    EXPECT_EQ(page.SelectedWindow(), 0u);
}

// A flash marks the window for a moment and clears the mark again: no press leaves it marked.
TEST_F(WindowList, FlashSetsTheAttentionHintThenClearsIt)
{
    Window window = windows_->Make(100, 100, 200, 100, "Flash me");
    // The window manager draws attention only to a window that does not have the focus.
    Window focused = windows_->Make(400, 100, 200, 100, "Focus holder");
    ASSERT_TRUE(WaitFor([&] { return windows_->Managed(window) && windows_->Managed(focused); }));
    // Either sign will do, since a window manager may report the focus on the window or on the
    // root.
    ASSERT_TRUE(WaitFor([&] { return windows_->HasState(focused, "_NET_WM_STATE_FOCUSED") ||
                                     windows_->Active() == focused; }));
    TStreamFrm page;
    page.OnRefresh();
    page.OnFlash();  // the desktop row: nothing to flash
    Select(page, "Flash me");
    // The second press shows that the first left nothing behind that would stop a new flash.
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        page.OnFlash();
        // Qt's events are not served here, so the clearing cannot come before the mark is seen.
        EXPECT_TRUE(testkit::Eventually([&] { return windows_->HasState(window, "_NET_WM_STATE_DEMANDS_ATTENTION"); }));
        // WaitFor serves Qt's events, unlike the wait before it, so the page's delayed clearing
        // can run now.
        EXPECT_TRUE(WaitFor([&] { return !windows_->HasState(window, "_NET_WM_STATE_DEMANDS_ATTENTION"); }));
    }
}

TEST_F(WindowList, PropertiesDialogReadsAndMovesTheWindow)
{
    Window window = windows_->Make(120, 90, 240, 160, "Move me");
    ASSERT_TRUE(WaitFor([&] { return windows_->Managed(window); }));
    // Until the frame is there, Frame() returns the bare window with its width of 240. A rectangle
    // taken that early would not match what the dialog reads later.
    ASSERT_TRUE(WaitFor([&] { return windows_->Frame(window).width > 240; })) << "openbox framed no window";
    TStreamFrm page;
    page.OnRefresh();
    Select(page, "Move me");
    TPropertiesForm* dialog = page.PropertiesForm;
    WindowRect before = windows_->Frame(window);
    // Filled in by the queued function while the dialog is open; an empty one afterwards means
    // that part did not run.
    std::optional<WindowRect> shown, afterSameValues, afterMove;
    // Queued first because OnProperties() does not return until the dialog is closed, which the
    // last click in here does.
    QTimer::singleShot(0, dialog, [&] {
        EXPECT_EQ(dialog->windowTitle(), "Move me");
        // Despite their names, `Right` and `Bottom` hold the width and the height: they are
        // compared with the frame's size below, and adding 60 to `Right` widens the window by 60.
        shown = WindowRect{dialog->Left->value(), dialog->Top->value(), dialog->Right->value(),
                           dialog->Bottom->value()};
        EXPECT_FALSE(dialog->Minim->isChecked());
        EXPECT_TRUE(dialog->Ena->isChecked());
        EXPECT_TRUE(dialog->Unicode->isChecked());
        // Moving to what was just read leaves the window where it is.
        dialog->Button1->click();
        // Nothing is expected to change, so there is no change to wait for. The barrier makes sure
        // the manager has handled the move before the frame is measured.
        windows_->Barrier(window);
        afterSameValues = windows_->Frame(window);
        dialog->Left->setValue(dialog->Left->value() + 150);
        dialog->Top->setValue(dialog->Top->value() + 40);
        dialog->Right->setValue(dialog->Right->value() + 60);
        dialog->Button1->click();
        WaitFor([&] { return windows_->Frame(window).left != before.left; });
        afterMove = windows_->Frame(window);
        // Reads the window again, so the field must show the position the window really has after
        // the move.
        dialog->Button3->click();
        EXPECT_EQ(dialog->Left->value(), afterMove->left);
        dialog->Button5->click();
    });
    page.OnProperties();
    ASSERT_TRUE(shown && afterSameValues && afterMove);
    // A window 10 pixels off after moving to its own values would mean that frame and client
    // coordinates had been mixed up; all three rectangles are outer frames.
    EXPECT_EQ(RectCells(*shown), RectCells(before));
    EXPECT_EQ(RectCells(*afterSameValues), RectCells(before));
    EXPECT_EQ(afterMove->left, before.left + 150);
    EXPECT_EQ(afterMove->top, before.top + 40);
    EXPECT_EQ(afterMove->width, before.width + 60);
    EXPECT_EQ(afterMove->height, before.height);
    // Back on the desktop row after the dialog.
    EXPECT_EQ(page.SelectedWindow(), 0u);
}

TEST_F(WindowList, PropertiesOnTheDesktopRowOrNoRow)
{
    Window window = windows_->Make(10, 10, 100, 100, "Some window");
    ASSERT_TRUE(WaitFor([&] { return windows_->Managed(window); }));
    TStreamFrm page;
    page.OnRefresh();
    bool dialogShown = false;
    // Runs only when an event loop does. Should a dialog open, its loop would run this, note the
    // fact and close it, so the test fails and does not hang.
    QTimer::singleShot(0, page.PropertiesForm, [&] {
        dialogShown = page.PropertiesForm->isVisible();
        page.PropertiesForm->reject();
    });
    // The desktop row opens no dialog but rebuilds the list.
    page.WindowsList->item(0, 1)->setText("marker");
    page.OnProperties();
    EXPECT_FALSE(dialogShown);
    // The rebuild has written the desktop's left edge over the marker, which tells a refreshed
    // table from an untouched one.
    EXPECT_EQ(page.WindowsList->item(0, 1)->text(), "0");
    // No row selected: nothing at all.
    page.WindowsList->clearSelection();
    page.WindowsList->item(0, 1)->setText("marker");
    page.OnProperties();
    EXPECT_EQ(page.WindowsList->item(0, 1)->text(), "marker");
    // Lets the queued function run while the variable it refers to still exists.
    QCoreApplication::processEvents();
}

TEST_F(WindowList, GoneWindowChangesNothing)
{
    TPropertiesForm dialog;
    // A value to recognise: had the failed read filled the fields, 5 would be gone.
    dialog.Left->setValue(5);
    dialog.targetWindow = 0x7fffff;  // no such window
    dialog.ReadTarget();
    dialog.Button1Click();
    dialog.Button2Click();
    EXPECT_EQ(dialog.Left->value(), 5);
    WindowInfo info;
    // The same missing window is reported as false to a direct caller, which is how it can tell a
    // failed read from a real one.
    EXPECT_FALSE(winlist::ReadWindow(0x7fffff, info));
}

}  // namespace
