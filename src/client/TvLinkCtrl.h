// A hyperlink label: blue, underlined, hand cursor; a click reaches its dialog as clicked(id).
#pragma once

#include <QLabel>
#include <QString>

class CTvLinkCtrl : public QLabel {
    Q_OBJECT
public:
    explicit CTvLinkCtrl(QWidget* parent = nullptr);
    // Takes over an existing label of a dialog: same place, text and id; the label is replaced.
    static CTvLinkCtrl* Attach(QLabel* label);

signals:
    void clicked(int controlId);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ApplyLinkFont();
};

// Starts the desktop's opener (xdg-open) for target in a session of its own and returns at once:
// false (errno set) only when it cannot be started. Its end is awaited on a thread of its own; when
// it ends with a failure, the failure is logged and told to the user (0xA0000007) on the GUI thread.
bool OpenDetached(const QString& target);
