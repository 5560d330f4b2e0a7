/*
 * Builds a Qt test program whose class declares no test slots.
 */
#include <QTest>
class A:public QObject{Q_OBJECT};
QTEST_GUILESS_MAIN(A)
#include "test_stream_settings.moc"
