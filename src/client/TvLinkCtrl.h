// A hyperlink label: blue, underlined, hand cursor; a click reaches its dialog as clicked(id).
#pragma once

#include <QLabel>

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
