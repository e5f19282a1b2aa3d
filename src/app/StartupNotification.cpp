/*
 * Talks to the X server over the connection Qt already has, to end a launcher's start-up feedback
 * and to get a window activated. prepare() marks a window before it is shown, finish() activates
 * it afterwards and ends the feedback, and cancel() only ends the feedback. The last two send the
 * text from removeMessage() through broadcast(), which cuts it up with chunks(). The atoms are
 * looked up on first use and shared from then on. An invalid ID or a platform other than xcb makes
 * all three return without sending anything.
 */
#include "app/StartupNotification.h"

#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace tavro::StartupNotification {

namespace {

// The connection Qt draws on, or none off X11.
xcb_connection_t *connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// These index both arrays in atoms(), so the order must match the names there; atomCount stays
// last because it sizes them.
enum Atom { startupId, utf8String, infoBegin, info, activeWindow, atomCount };

// Asked for together: one round trip to the X server, once per process.
const std::array<xcb_atom_t, atomCount> &atoms(xcb_connection_t *c) {
    static std::array<xcb_atom_t, atomCount> known{};
    // The first atom doubles as the mark that the lookup was done. If it came back as none, the
    // next call asks again; callers still test the atoms they use, since a single reply can fail.
    if (known[0] != XCB_ATOM_NONE)
        return known;
    static constexpr std::array<const char *, atomCount> names = {
        "_NET_STARTUP_ID", "UTF8_STRING", "_NET_STARTUP_INFO_BEGIN", "_NET_STARTUP_INFO", "_NET_ACTIVE_WINDOW"};
    std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
    for (int i = 0; i < atomCount; ++i)
        cookies[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(names[i])), names[i]);
    for (int i = 0; i < atomCount; ++i) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
        known[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        // xcb hands replies over to the caller, who frees them; a null one is harmless here.
        free(reply);
    }
    return known;
}

std::vector<xcb_window_t> roots(xcb_connection_t *c) {
    std::vector<xcb_window_t> windows;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it))
        windows.push_back(it.data->root);
    return windows;
}

// The message to every root window, where launchers listen; `sender` tells its pieces apart
// from those of other senders.
void broadcast(xcb_connection_t *c, xcb_window_t sender, const QByteArray &message) {
    const auto &atom = atoms(c);
    if (atom[infoBegin] == XCB_ATOM_NONE || atom[info] == XCB_ATOM_NONE)
        return;
    const auto pieces = chunks(message);
    for (const xcb_window_t root : roots(c)) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            // Format 8 sends the data as plain bytes, which the server never swaps; finish() uses
            // 32 because its data are numbers.
            event.format = 8;
            // cancel() has no window to name, so the root stands in as the sender.
            event.window = sender ? sender : root;
            event.type = i == 0 ? atom[infoBegin] : atom[info];
            std::memcpy(event.data.data8, pieces[i].data(), pieces[i].size());
            // The mask picks the receivers: clients that selected property changes on the root
            // window.
            xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char *>(&event));
        }
    }
}

} // namespace

bool isValidId(const QByteArray &id) {
    // Bytes from 0x80 up fail whether char is signed (they are negative, so below the space) or
    // unsigned (they are above 0x7f).
    return !id.isEmpty() && id.size() <= longestId &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

QByteArray launcherId() {
    const QByteArray id = qgetenv("DESKTOP_STARTUP_ID");
    return isValidId(id) ? id : QByteArray();
}

std::uint32_t timestamp(const QByteArray &id) {
    // The last mark counts, as the text before it is free-form: "a_TIME5_TIME123" gives 123.
    const qsizetype mark = id.lastIndexOf("_TIME");
    if (mark < 0)
        return 0;
    // 64 bits leave room for one digit too many, so the check below sees the overflow: 4294967295
    // passes, 4294967296 gives 0.
    std::uint64_t time = 0;
    qsizetype i = mark + 5;
    for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
        time = time * 10 + std::uint64_t(id[i] - '0');
        if (time > 0xffffffffu)
            return 0;
    }
    // No digit after the mark means no time. Text after the digits is ignored: "_TIME12ab" gives
    // 12.
    return i == mark + 5 ? 0 : std::uint32_t(time);
}

QByteArray removeMessage(const QByteArray &id) {
    QByteArray message = "remove: ID=";
    // A backslash goes before the characters with a meaning in the message, itself included: a"b
    // becomes a\"b.
    for (const char c : id) {
        if (c == '\\' || c == '"' || c == ' ')
            message += '\\';
        message += c;
    }
    return message;
}

std::vector<std::array<char, 20>> chunks(const QByteArray &message) {
    // The terminating NUL belongs to the message: a message of 20 bytes takes two pieces.
    const std::size_t length = std::size_t(message.size()) + 1;
    // Rounds up: 19 characters and the NUL fill one piece, 45 characters need (46 + 19) / 20 = 3.
    std::vector<std::array<char, 20>> pieces((length + 19) / 20);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        pieces[i].fill(0);
        const std::size_t start = i * 20;
        // When the length is a multiple of 20, the last piece starts at the message's end and
        // holds only NULs.
        if (start < std::size_t(message.size()))
            std::memcpy(pieces[i].data(), message.constData() + start, std::min<std::size_t>(20, message.size() - start));
    }
    return pieces;
}

void prepare(QWidget *window, const QByteArray &id) {
    xcb_connection_t *c = connection();
    if (!c || !window || !isValidId(id))
        return;
    const auto &atom = atoms(c);
    if (atom[startupId] == XCB_ATOM_NONE || atom[utf8String] == XCB_ATOM_NONE)
        return;
    // Window managers find the launcher's time and workspace through it when the window is mapped.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), atom[startupId], atom[utf8String], 8,
                        std::uint32_t(id.size()), id.constData());
    // The server handles one connection's requests in order, so the property is in place before Qt
    // maps the window later on.
    xcb_flush(c);
}

void finish(QWidget *window, const QByteArray &id) {
    xcb_connection_t *c = connection();
    if (!c || !window || !isValidId(id))
        return;
    const auto target = xcb_window_t(window->winId());
    const auto &atom = atoms(c);
    // Qt activates with the time of the last event it saw, older than the click in the launcher
    // when the user worked in another program meanwhile: focus-stealing prevention may refuse it.
    if (const std::uint32_t time = timestamp(id); time != 0 && atom[activeWindow] != XCB_ATOM_NONE) {
        for (const xcb_window_t root : roots(c)) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = target;
            event.type = atom[activeWindow];
            event.data.data32[0] = 1; // from an application
            event.data.data32[1] = time;
            event.data.data32[2] = XCB_WINDOW_NONE;
            // Window managers select these events on the root window, which is how the request
            // reaches them rather than the window itself.
            xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char *>(&event));
        }
    }
    // Sent even when the ID carries no time, so the feedback ends although no activation was
    // requested.
    broadcast(c, target, removeMessage(id));
    xcb_flush(c);
}

void cancel(const QByteArray &id) {
    xcb_connection_t *c = connection();
    if (!c || !isValidId(id))
        return;
    broadcast(c, XCB_WINDOW_NONE, removeMessage(id));
    xcb_flush(c);
}

} // namespace tavro::StartupNotification
