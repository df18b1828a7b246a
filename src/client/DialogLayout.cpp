/*
 * Turns tables of control specs into Qt widgets placed by dialog units, and stores each widget's
 * control id on it so callers can find it again. UnitsOf measures a font to get the pixel scale
 * that BuildControls applies. DialogFont and ApplyClientFont set the face those measures come
 * from. FindControl, ControlIdOf and ShownText read back what BuildControls made, ShownText giving
 * the cut text an EllipsisLabel actually draws.
 */
#include "DialogLayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QComboBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTreeWidget>
#include <QWidget>

#include "StringTable.h"

namespace {

// A static with the end-ellipsis style: its text stays whole, only the drawing is cut.
class EllipsisLabel : public QLabel {
public:
    using QLabel::QLabel;
    // Elides against the content width each time it is called, so the result follows resizes;
    // text() itself is never shortened, so code reading the label still gets the whole string.
    QString Shown() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Draws Shown() through the style with the label's own alignment and palette, so the "…"
        // exists only on screen.
        style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), Shown(),
                              foregroundRole());
    }
};

}  // namespace

QFont DialogFont(int points)
{
    QFont font(QString::fromLatin1(kDialogFontFamily));
    font.setPointSize(points);
    font.setWeight(QFont::Normal);
    return font;
}

bool ApplyClientFont()
{
    // When the face is missing the application font is left untouched and Qt's default stays in
    // use.
    if (!QFontDatabase::families().contains(QString::fromLatin1(kDialogFontFamily))) return false;
    QApplication::setFont(DialogFont(9));
    return true;
}

DialogUnits UnitsOf(const QFont& font)
{
    QFontMetricsF m(font);
    DialogUnits u;
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    double width = m.horizontalAdvance(letters);
    // A zero width or height keeps the defaults of 6 and 13. For example, a letter run 338 px wide
    // gives (338 + 26) / 52 = 7.0.
    if (width > 0) u.baseX = (width + 26) / 52;
    if (m.height() > 0) u.baseY = m.height();
    return u;
}

void SetControlId(QWidget* widget, int id)
{
    widget->setProperty(kControlIdProperty, id);
    // The object name mirrors the id, e.g. 1022 becomes "ctl_1022".
    widget->setObjectName(QStringLiteral("ctl_%1").arg(id));
}

int ControlIdOf(const QWidget* widget)
{
    QVariant v = widget->property(kControlIdProperty);
    // An untagged widget reads as -1.
    return v.isValid() ? v.toInt() : -1;
}

QWidget* FindControl(const QWidget* root, int id)
{
    if (!root) return nullptr;
    // findChildren searches the whole subtree, so nested controls are found too; with duplicate
    // ids the first one in Qt's child order wins.
    const auto children = root->findChildren<QWidget*>();
    for (QWidget* w : children)
        if (ControlIdOf(w) == id) return w;
    return nullptr;
}

QString ShownText(const QWidget* label)
{
    // This uses dynamic_cast because EllipsisLabel declares no Q_OBJECT, so qobject_cast would
    // only ever see it as a QLabel. A widget that is not a label yields an empty string.
    if (auto* elided = dynamic_cast<const EllipsisLabel*>(label)) return elided->Shown();
    auto* plain = qobject_cast<const QLabel*>(label);
    return plain ? plain->text() : QString();
}

void BuildControls(QWidget* parent, const std::vector<ControlSpec>& table, const DialogUnits& units)
{
    for (const ControlSpec& c : table) {
        // A literal text wins over textId; a null text with textId 0 gives an empty string.
        QString text = c.text ? QString::fromUtf8(c.text) : c.textId ? LoadString(c.textId) : QString();
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QWidget* w = nullptr;
        switch (c.kind) {
        case ControlKind::Label:
        case ControlKind::Link:
        case ControlKind::EllipsisLabel: {
            QLabel* label = c.kind == ControlKind::EllipsisLabel ? new EllipsisLabel(text, parent)
                                                                 : new QLabel(text, parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = label;
            break;
        }
        case ControlKind::RadioButton:
            w = new QRadioButton(text, parent);
            break;
        case ControlKind::IconLabel: {
            auto* label = new QLabel(parent);
            label->setAlignment(Qt::AlignCenter);
            w = label;
            break;
        }
        case ControlKind::DropDownList: {
            auto* combo = new QComboBox(parent);
            combo->setEditable(false);
            w = combo;
            break;
        }
        case ControlKind::Edit:
        case ControlKind::PasswordEdit: {
            auto* edit = new QLineEdit(text, parent);
            if (c.kind == ControlKind::PasswordEdit) edit->setEchoMode(QLineEdit::Password);
            w = edit;
            break;
        }
        case ControlKind::PushButton:
        case ControlKind::DefaultPushButton: {
            auto* button = new QPushButton(text, parent);
            if (c.kind == ControlKind::DefaultPushButton) button->setDefault(true);
            button->setAutoDefault(false);
            w = button;
            break;
        }
        case ControlKind::CheckBox:
            w = new QCheckBox(text, parent);
            break;
        case ControlKind::ListView: {
            auto* list = new QTreeWidget(parent);
            list->setRootIsDecorated(false);
            w = list;
            break;
        }
        }
        // A drop-down list's height in the table includes its dropped part: the closed box is one line.
        int height = units.py(c.height);
        int width = units.px(c.width);
        // The face's metrics differ from the template's: a label never cuts its own text, nor a
        // radio button its label; a label is one line high at least, for the text it gets later.
        if ((c.kind == ControlKind::Label || c.kind == ControlKind::Link || c.kind == ControlKind::RadioButton) &&
            !text.isEmpty()) {
            // Only single-line texts are widened to their size hint; a multi-line label keeps the
            // table's width and grows only in height.
            if (!text.contains(QLatin1Char('\n'))) width = std::max(width, w->sizeHint().width());
            height = std::max(height, w->sizeHint().height());
        }
        if (c.kind == ControlKind::Label || c.kind == ControlKind::EllipsisLabel)
            height = std::max(height, w->fontMetrics().height());
        // Example: with baseY 13, py(12) = 12 * 13 / 8 + 0.5 = 20 px minimum, or the combo's own
        // size hint if that is taller.
        if (c.kind == ControlKind::DropDownList) height = std::max(w->sizeHint().height(), units.py(12));
        w->setGeometry(units.px(c.x), units.py(c.y), width, height);
        // Controls with id -1 are left untagged.
        if (c.id >= 0) SetControlId(w, c.id);
    }
}
