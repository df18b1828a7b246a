// The one seam between the client and what tests must replace: message boxes, file choosers and
// opening an address or a document. The real presenter is the default.
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <sys/types.h>
#include <vector>

class QWidget;

enum class BoxIcon { None, Error, Warning, Information, Question, Exclamation };
enum class BoxButtons { Ok, YesNo };

struct MessageBoxRequest {
    QWidget* owner = nullptr;  // none: application-modal and kept on top (system-modal's place)
    QString caption;
    QString text;
    BoxIcon icon = BoxIcon::Error;
    BoxButtons buttons = BoxButtons::Ok;
};

class Presenter {
public:
    virtual ~Presenter() = default;
    // Shows a modal message box; returns IDOK, IDYES or IDNO, or IDCANCEL when the box was ended
    // without a button (dismissed by a timer or a session event).
    virtual int ShowMessage(const MessageBoxRequest& request) = 0;
    // Opens an address or a document with the desktop's program; false (errno set) when it could not start.
    virtual bool Open(const QString& target) = 0;
    // File choosers; an empty result means canceled.
    virtual QString ChooseOpenFile(QWidget* owner, const QString& folder, const QString& filter) = 0;
    virtual QString ChooseSaveFile(QWidget* owner, const QString& path, const QString& filter) = 0;
};

// The presenter in use: the real one unless a test installed another.
Presenter& ThePresenter();
// Installs a presenter (tests); null restores the real one.
void SetPresenter(Presenter* presenter);

// Qt's own texts (file chooser, standard buttons, edit menus) in Japanese like the rest of the
// client; false when Qt's translation is not installed (Qt then speaks English).
bool InstallQtTranslation();

// Starts argv (looked up on PATH when argv[0] has no "/") with the signals that the client
// blocks unblocked, in a session of its own when newSession; 0, or the error number.
int SpawnProgram(const std::vector<std::string>& argv, bool newSession, pid_t* pid);

// Starts the desktop's opener (xdg-open) for target in a session of its own and returns at once:
// false (errno set) only when it cannot be started. Its end is awaited on a thread of its own; when
// it ends with a failure, the failure is logged and told to the user (0xA0000007) on the GUI thread.
bool OpenDetached(const QString& target);
// From here on a failing opener is not reported: the program is ending.
void CloseOpenerReports();

// An address from the network may be opened only when it is http or https.
bool IsWebAddress(const QString& address);
