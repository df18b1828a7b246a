// One text field with the input method on, as any text field of the client has it: prints the
// field's text whenever it changes ("text: ..."), so a test sees what an input method running on
// the display makes of the keys it types.
#include <QApplication>
#include <QLineEdit>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLineEdit field;
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text: %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    field.resize(300, field.sizeHint().height());
    field.show();
    return app.exec();
}
