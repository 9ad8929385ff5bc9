#pragma once

#include "notes/MeetingNoteInput.h"
#include "notes/MeetingNotePrompting.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <functional>

class QQuickWindow;

namespace kestrova {

class DesktopInterface;

// One speaker offered for naming, with their first sentences as examples.
struct MeetingNoteSpeaker {
    QString speakerKey;
    QStringList samplePhrases;
};

// What the call-details dialog edits, and the answer it gives. Exposed to
// its QML as `dialog`.
class MeetingNoteDialogState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString titleText READ titleText WRITE setTitleText NOTIFY changed)
    Q_PROPERTY(QString descriptionText READ descriptionText WRITE setDescriptionText NOTIFY changed)
    // [{speakerKey, samplePhrases}] when two or more speakers were told apart, else empty.
    Q_PROPERTY(QVariantList speakerCards READ speakerCards CONSTANT)
    Q_PROPERTY(bool hasAnyDetails READ hasAnyDetails NOTIFY changed)

public:
    explicit MeetingNoteDialogState(QList<MeetingNoteSpeaker> speakers, QObject* parent = nullptr);

    QString titleText() const { return m_title; }
    QString descriptionText() const { return m_description; }
    void setTitleText(const QString& value);
    void setDescriptionText(const QString& value);
    QVariantList speakerCards() const;
    bool hasAnyDetails() const;
    Q_INVOKABLE QString speakerName(const QString& speakerKey) const { return m_speakerNames.value(speakerKey); }
    Q_INVOKABLE void setSpeakerName(const QString& speakerKey, const QString& name);

    // The cleaned answer: trimmed title and description, named speakers only.
    MeetingNoteInput input() const;

    // The three ways out; the first one delivers the answer, later ones do nothing.
    Q_INVOKABLE void save();
    Q_INVOKABLE void skip();
    Q_INVOKABLE void windowWillClose();

    bool hasFinished() const { return m_hasFinished; }
    const MeetingNoteInput& answer() const { return m_answer; }

signals:
    void changed();
    void finished();

private:
    void finish(const MeetingNoteInput& input);

    QList<MeetingNoteSpeaker> m_speakers;
    QString m_title;
    QString m_description;
    QMap<QString, QString> m_speakerNames;
    bool m_hasFinished = false;
    MeetingNoteInput m_answer;
};

// Shows "Finalize meeting note" and waits for the answer; never fails.
class QmlMeetingNotePrompter : public MeetingNotePrompting {
public:
    explicit QmlMeetingNotePrompter(DesktopInterface* desktop);
    QCoro::Task<MeetingNoteInput> collectInput(MeetingNoteDraft draft) override;
    QCoro::Task<MeetingNoteInput> collectInput(QString sessionDirectory, QList<MeetingNoteSpeaker> speakers);

    // Tests look at the open dialog through this.
    std::function<void(QQuickWindow*, MeetingNoteDialogState*)> onShown;

private:
    QPointer<DesktopInterface> m_desktop;
};

} // namespace kestrova
