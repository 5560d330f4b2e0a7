#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Tarnix"));
    label.resize(420, 820);
    label.show();
    return app.exec();
}
