/*
 * Runs the meeting-note dialog. MeetingNoteDialogState holds the edited title, description and
 * per-speaker names that the QML binds to. QmlMeetingNotePrompter builds the window through
 * DesktopInterface, centres and shows it, and suspends the coroutine until the state emits
 * finished. Whichever of save, skip or window close comes first sets the answer. After that answer
 * is read, the state is made a child of the window, and both are deleted on a later event-loop
 * turn.
 */
#include "ui/MeetingNoteDialog.h"

#include "foundation/AppLogger.h"
#include "notes/MeetingNoteDraft.h"
#include "ui/DesktopInterface.h"

#include <QCoro/QCoroSignal>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

namespace kestrova {

namespace {

std::optional<QString> cleaned(const QString& value)
{
    return cleanMeetingNoteValue(value);
}

bool hasDetails(const MeetingNoteInput& input)
{
    return MeetingNotePromptPolicy::hasAnyDetails(input);
}

void logUi(const QString& line)
{
    AppLogger::info(AppLogger::Category::Ui, line);
}

} // namespace

MeetingNoteDialogState::MeetingNoteDialogState(QList<MeetingNoteSpeaker> speakers, QObject* parent)
    : QObject(parent)
    , m_speakers(std::move(speakers))
{
    // Each speaker starts with an empty name, so speakerName() returns an empty string, and
    // input() leaves the speaker out until it is named.
    for (const MeetingNoteSpeaker& speaker : m_speakers)
        m_speakerNames.insert(speaker.speakerKey, QString());
}

void MeetingNoteDialogState::setTitleText(const QString& value)
{
    if (m_title == value)
        return;
    m_title = value;
    emit changed();
}

void MeetingNoteDialogState::setDescriptionText(const QString& value)
{
    if (m_description == value)
        return;
    m_description = value;
    emit changed();
}

void MeetingNoteDialogState::setSpeakerName(const QString& speakerKey, const QString& name)
{
    // Both checks are needed, because value() of a missing key is also empty. This way an unknown
    // key is still inserted even when the name is empty.
    if (m_speakerNames.value(speakerKey) == name && m_speakerNames.contains(speakerKey))
        return;
    m_speakerNames.insert(speakerKey, name);
    emit changed();
}

QVariantList MeetingNoteDialogState::speakerCards() const
{
    QVariantList cards;
    // With one speaker or none there is nobody to tell apart.
    if (m_speakers.size() < 2)
        return cards;
    for (const MeetingNoteSpeaker& speaker : m_speakers) {
        cards << QVariantMap{{QStringLiteral("speakerKey"), speaker.speakerKey},
            {QStringLiteral("samplePhrases"), speaker.samplePhrases}};
    }
    return cards;
}

MeetingNoteInput MeetingNoteDialogState::input() const
{
    MeetingNoteInput input;
    input.title = cleaned(m_title);
    input.description = cleaned(m_description);
    // A name is inserted only when cleaning returns a value, so blank names never reach the
    // answer.
    for (auto it = m_speakerNames.cbegin(); it != m_speakerNames.cend(); ++it) {
        if (const auto name = cleaned(it.value()))
            input.speakerNames.insert(it.key(), *name);
    }
    return input;
}

bool MeetingNoteDialogState::hasAnyDetails() const
{
    // Recomputed on every read, so the hasAnyDetails property follows each changed signal.
    return hasDetails(input());
}

void MeetingNoteDialogState::save()
{
    const MeetingNoteInput answer = input();
    logUi(QStringLiteral("Meeting note dialog save requested. hasDetails=")
        + (hasDetails(answer) ? QStringLiteral("true") : QStringLiteral("false")));
    finish(answer);
}

void MeetingNoteDialogState::skip()
{
    logUi(QStringLiteral("Meeting note dialog skipped."));
    // Skipping gives the same empty answer as closing the window.
    finish(MeetingNoteInput());
}

void MeetingNoteDialogState::windowWillClose()
{
    // Logged for every closing, also the one that follows a save or a skip;
    // only a closing that comes first is an answer.
    logUi(QStringLiteral("Meeting note dialog windowWillClose received."));
    finish(MeetingNoteInput());
}

void MeetingNoteDialogState::finish(const MeetingNoteInput& input)
{
    // Only the first call stores an answer and emits finished; every later call returns here.
    if (m_hasFinished)
        return;
    m_hasFinished = true;
    m_answer = input;
    emit finished();
}

QmlMeetingNotePrompter::QmlMeetingNotePrompter(DesktopInterface* desktop)
    : m_desktop(desktop)
{
}

QCoro::Task<MeetingNoteInput> QmlMeetingNotePrompter::collectInput(MeetingNoteDraft draft)
{
    QList<MeetingNoteSpeaker> speakers;
    // Converts the draft's speaker samples into dialog speakers, then delegates to the overload
    // that takes a directory.
    for (const SpeakerSample& sample : draft.speakerSamples())
        speakers.append({sample.speakerKey, sample.samplePhrases});
    co_return co_await collectInput(draft.sessionDirectory, std::move(speakers));
}

QCoro::Task<MeetingNoteInput> QmlMeetingNotePrompter::collectInput(QString sessionDirectory, QList<MeetingNoteSpeaker> speakers)
{
    logUi(QStringLiteral("Opening meeting note dialog for session=") + QFileInfo(sessionDirectory).fileName() + QStringLiteral("."));
    // A desktop application here is always a regular one: nothing to switch.
    logUi(QStringLiteral("Meeting note dialog opening with regular activation policy already active."));
    // With no desktop interface, no window is created and the answer is empty.
    if (!m_desktop)
        co_return MeetingNoteInput();

    // The answer arrives inside a click handler of the window: both go on the next turn, not here.
    auto state = std::unique_ptr<MeetingNoteDialogState, void (*)(QObject*)>(
        new MeetingNoteDialogState(std::move(speakers)), [](QObject* o) { o->deleteLater(); });
    // The state is handed to the QML as `dialog`. If the window cannot be built, the state's
    // deleter still schedules its deletion.
    QQuickWindow* window = m_desktop->createWindow(QStringLiteral("MeetingNoteDialog.qml"),
        {{QStringLiteral("dialog"), QVariant::fromValue<QObject*>(state.get())}});
    if (!window)
        co_return MeetingNoteInput();
    // If the coroutine is destroyed while it waits, both unique_ptrs release their objects through
    // deleteLater.
    std::unique_ptr<QQuickWindow, void (*)(QObject*)> owned(window, [](QObject* o) { o->deleteLater(); });
    // Logging only; this handler has no effect on the answer.
    QObject::connect(window, &QWindow::activeChanged, window, [window] {
        logUi(window->isActive() ? QStringLiteral("Meeting note dialog window became key. firstResponder=")
                    + (window->activeFocusItem() ? QString::fromLatin1(window->activeFocusItem()->metaObject()->className()) : QStringLiteral("nil"))
                                 : QStringLiteral("Meeting note dialog window resigned key. firstResponder=")
                    + (window->activeFocusItem() ? QString::fromLatin1(window->activeFocusItem()->metaObject()->className()) : QStringLiteral("nil")));
    });
    if (QScreen* screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        // For an available area of 1920x1040 at the origin and a 600x400 window, the centre is
        // (959,519), so the window goes to (659,319).
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->raise();
    window->requestActivate();
    // Called after the window is shown, so a test sees a visible window and can answer through the
    // state at once.
    if (onShown)
        onShown(window, state.get());

    // If the answer is already set, for example from inside onShown, finished will not be emitted
    // again, and awaiting it would never resume.
    if (!state->hasFinished())
        co_await qCoro(state.get(), &MeetingNoteDialogState::finished);
    const MeetingNoteInput answer = state->answer();
    logUi(hasDetails(answer) ? QStringLiteral("Meeting note dialog submitted with details.")
                             : QStringLiteral("Meeting note dialog dismissed without details."));
    // Save and skip close the window (a closing that came first has closed it
    // already). On the next turn: the answer arrived inside the window's own
    // click handler. The window goes right after, with the dialog state it reports to.
    QWindow* closing = owned.release();
    // Once it is a child of the window, the state is deleted together with the window.
    state.release()->setParent(closing);
    QMetaObject::invokeMethod(closing, [closing] {
        if (closing->isVisible())
            closing->close();
        // Deferred deletion keeps the window alive until the handler that delivered the answer has
        // returned.
        closing->deleteLater();
    }, Qt::QueuedConnection);
    co_return answer;
}

} // namespace kestrova
