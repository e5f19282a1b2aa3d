#pragma once
// The desktop's start-up feedback on X11. A launcher starts the program with DESKTOP_STARTUP_ID
// and shows a busy cursor until a window of that start is mapped and its "remove" message
// arrives. Qt does both for the first start; a second start maps no window of its own, so the
// running copy that it asks to come to the front ends the feedback instead, and activates its
// window with the time of the user's click in the launcher (carried in the ID as "_TIME<time>"),
// which window managers need to let the window take the focus.
#include <QByteArray>

#include <array>
#include <cstdint>
#include <vector>

class QWidget;

namespace tavro::StartupNotification {

// The longest ID passed on; real ones are well under it.
constexpr int longestId = 200;

// Whether `id` can be a startup ID: 1 to `longestId` printable ASCII characters, no spaces.
bool isValidId(const QByteArray &id);
// The ID this process was started with, when valid; read it before QApplication takes it away.
QByteArray launcherId();
// The launcher's timestamp in `id` ("…_TIME<decimal>"); 0 when it carries none.
std::uint32_t timestamp(const QByteArray &id);
// The message that ends the start-up feedback: "remove: ID=<id>", the ID escaped.
QByteArray removeMessage(const QByteArray &id);
// A message as the data of its X client messages: 20 bytes each, the message NUL-terminated and
// the last one padded with NULs. The first goes as _NET_STARTUP_INFO_BEGIN, the rest as
// _NET_STARTUP_INFO.
std::vector<std::array<char, 20>> chunks(const QByteArray &message);

// Before the running copy shows `window` for the start `id`: marks the window as that start's.
// Does nothing without a valid ID or off X11.
void prepare(QWidget *window, const QByteArray &id);
// After it was shown and raised: activates it with the launcher's time and ends the feedback.
void finish(QWidget *window, const QByteArray &id);
// Ends the feedback of a start that shows no window.
void cancel(const QByteArray &id);

} // namespace tavro::StartupNotification
