// Dialogs and forms are built from tables of their controls: id, kind, position and size in
// dialog units, text. Every widget carries its control id, by which tests find it.
#pragma once

#include <QFont>
#include <QString>
#include <vector>

class QWidget;

// EllipsisLabel: a label that shows its text cut with "…" at the end when it does not fit.
enum class ControlKind { Label, DropDownList, Edit, PasswordEdit, PushButton, DefaultPushButton, IconLabel, CheckBox, ListView, Link, RadioButton, EllipsisLabel };

struct ControlSpec {
    int id;  // -1: a label without id (IDC_STATIC)
    ControlKind kind;
    int x, y, width, height;  // dialog units
    const char* text;         // UTF-8; empty for none
    int textId = 0;           // when text is null: the string table's text of this id
};

// Dialog base units of a font: the average character width over "A".."Z" and "a".."z", and the height.
struct DialogUnits {
    double baseX = 6;
    double baseY = 13;
    int px(int dluX) const { return static_cast<int>(dluX * baseX / 4 + 0.5); }
    int py(int dluY) const { return static_cast<int>(dluY * baseY / 8 + 0.5); }
};

constexpr const char* kDialogFontFamily = "Noto Sans CJK JP";
constexpr char kControlIdProperty[] = "controlId";

// The dialogs' font: the face the product uses on this platform, in points.
QFont DialogFont(int points);
DialogUnits UnitsOf(const QFont& font);
// Makes the product's face the application's default when it is installed; false when it is not
// (Qt's own fallback is used then, and nothing fails).
bool ApplyClientFont();

// Creates the controls of the table as children of parent, each placed in pixels and tagged with its id.
// "\r\n" in a text is one line break.
void BuildControls(QWidget* parent, const std::vector<ControlSpec>& table, const DialogUnits& units);
// What a label shows: for an EllipsisLabel its text cut to its width with "…" at the end.
QString ShownText(const QWidget* label);

// The control with id below root (null when none).
QWidget* FindControl(const QWidget* root, int id);
template <typename T>
T* FindControlAs(const QWidget* root, int id)
{
    return qobject_cast<T*>(FindControl(root, id));
}
// Tags an existing widget with a control id.
void SetControlId(QWidget* widget, int id);
int ControlIdOf(const QWidget* widget);
