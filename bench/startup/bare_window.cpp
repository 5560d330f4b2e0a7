// A bare Qt Widgets window with the flags of the program's window; reports its first painted frame
// on stderr the way the program does.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {
class BareWindow : public QWidget {
public:
    explicit BareWindow(QElapsedTimer* since)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
        , m_since(since) {
        setAttribute(Qt::WA_TranslucentBackground);
        setMinimumSize(380, 700);
        resize(420, 820);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (!m_painted) {
            m_painted = true;
            QTimer::singleShot(0, this, [this] {
                std::fprintf(stderr, "首帧已绘制 (%lld ms)\n", static_cast<long long>(m_since->elapsed()));
                std::fflush(stderr);
            });
        }
    }

private:
    QElapsedTimer* m_since;
    bool m_painted = false;
};
} // namespace

int main(int argc, char** argv) {
    QElapsedTimer since;
    since.start();
    QApplication app(argc, argv);
    BareWindow window(&since);
    window.show();
    return app.exec();
}
