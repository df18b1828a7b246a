#include "DialogLayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QComboBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>

QFont DialogFont(int points)
{
    QFont font(QString::fromLatin1(kDialogFontFamily));
    font.setPointSize(points);
    font.setWeight(QFont::Normal);
    return font;
}

bool ApplyClientFont()
{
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
    if (width > 0) u.baseX = (width + 26) / 52;
    if (m.height() > 0) u.baseY = m.height();
    return u;
}

void SetControlId(QWidget* widget, int id)
{
    widget->setProperty(kControlIdProperty, id);
    widget->setObjectName(QStringLiteral("ctl_%1").arg(id));
}

int ControlIdOf(const QWidget* widget)
{
    QVariant v = widget->property(kControlIdProperty);
    return v.isValid() ? v.toInt() : -1;
}

QWidget* FindControl(const QWidget* root, int id)
{
    if (!root) return nullptr;
    const auto children = root->findChildren<QWidget*>();
    for (QWidget* w : children)
        if (ControlIdOf(w) == id) return w;
    return nullptr;
}

void BuildControls(QWidget* parent, const std::vector<ControlSpec>& table, const DialogUnits& units)
{
    for (const ControlSpec& c : table) {
        const QString text = QString::fromUtf8(c.text ? c.text : "");
        QWidget* w = nullptr;
        switch (c.kind) {
        case ControlKind::Label:
        case ControlKind::Link: {
            auto* label = new QLabel(text, parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = label;
            break;
        }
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
        // The face's metrics differ from the template's: a label never cuts its own text.
        if (c.kind == ControlKind::Label && !text.isEmpty() && !text.contains(QLatin1Char('\n')))
            width = std::max(width, w->sizeHint().width());
        if (c.kind == ControlKind::DropDownList) height = std::max(w->sizeHint().height(), units.py(12));
        w->setGeometry(units.px(c.x), units.py(c.y), width, height);
        if (c.id >= 0) SetControlId(w, c.id);
    }
}
