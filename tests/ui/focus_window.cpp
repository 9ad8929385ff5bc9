// A plain window for the desktop tests to hold the keyboard focus, as a call's
// window would: titled by its first argument, it prints "focused" and
// "unfocused" as it gains and loses the keyboard.
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <cstdio>

namespace {

class FocusWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), isActive() ? QColor(0x2f, 0x6f, 0x4f) : QColor(0x55, 0x55, 0x55));
        painter.setPen(Qt::white);
        painter.drawText(QRect(QPoint(), size()), Qt::AlignCenter, title());
    }
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    FocusWindow window;
    window.setTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Call"));
    window.resize(480, 320);
    QObject::connect(&window, &QWindow::activeChanged, &window, [&window] {
        std::printf("%s\n", window.isActive() ? "focused" : "unfocused");
        std::fflush(stdout);
        window.update();
    });
    window.show();
    return app.exec();
}
