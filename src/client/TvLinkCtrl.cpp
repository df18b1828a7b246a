/*
 * A QLabel that works as a clickable link: blue text, a pointing-hand cursor, an underlined font
 * that stays underlined through font changes, and a clicked signal that carries the control id
 * read by ControlIdOf. Attach puts one of these in place of an existing label. It copies the
 * label's text, alignment, geometry, font and id, then hides the old label and schedules it for
 * deletion.
 */
#include "TvLinkCtrl.h"

#include <QEvent>
#include <QMouseEvent>

#include "DialogLayout.h"

// ApplyLinkFont runs last, so the underline goes onto the font the widget inherited from its
// parent.
CTvLinkCtrl::CTvLinkCtrl(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(p);
    ApplyLinkFont();
}

CTvLinkCtrl* CTvLinkCtrl::Attach(QLabel* label)
{
    if (!label) return nullptr;
    auto* link = new CTvLinkCtrl(label->parentWidget());
    link->setText(label->text());
    link->setAlignment(label->alignment());
    link->setGeometry(label->geometry());
    link->setFont(label->font());
    // setFont has just replaced the font with the label's own, which may not be underlined.
    link->ApplyLinkFont();
    SetControlId(link, ControlIdOf(label));
    // The old label gives up its id and object name, so while it waits for deleteLater only the
    // link carries them.
    label->setProperty(kControlIdProperty, QVariant());
    label->setObjectName(QString());
    label->hide();
    label->deleteLater();
    link->show();
    return link;
}

void CTvLinkCtrl::ApplyLinkFont()
{
    // The control's own face and size, underlined.
    QFont f = font();
    // setFont raises a FontChange event, which calls this method again through changeEvent. This
    // check makes that second call do nothing, so the two methods cannot recurse without end.
    if (!f.underline()) {
        f.setUnderline(true);
        setFont(f);
    }
}

void CTvLinkCtrl::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) ApplyLinkFont();
}

void CTvLinkCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    // A click counts only when the left button is released inside the control, so pressing and
    // then dragging off it sends nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked(ControlIdOf(this));
}
