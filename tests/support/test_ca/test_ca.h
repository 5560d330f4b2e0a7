#pragma once
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace tarnix::testkit {

// A certificate authority made for one test run with the `openssl` command, in a temporary folder
// that lives as long as the object.
//
//   TestCa ca;                                   // QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
//   auto server = ca.issue(QStringLiteral("localhost"));   // SAN: DNS:localhost, IP:127.0.0.1
//   server->certificate / server->key             // for a QSslSocket server (see FakeService)
//   server->certPath / server->keyPath           // PEM files for a v2ray TLS inbound
//   ca.caCertificate()                           // add to the client's trust store
//   ca.caBundlePath()                            // PEM bundle for SSL_CERT_FILE of the core (Go)
//
// Keys are EC P-256; certificates are valid for 30 days from their making.
class TestCa {
public:
    struct Issued {
        QString certPath;  // PEM, the leaf certificate only
        QString keyPath;   // PEM, unencrypted private key
        QString chainPath; // PEM, the leaf followed by the CA certificate
        QSslCertificate certificate;
        QSslKey key;
    };

    // Makes the CA at once; the folder is a fresh temporary one unless dir is given.
    explicit TestCa(const QString& commonName = QStringLiteral("Tarnix Test CA"), const QString& dir = {});
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    bool isValid() const { return m_valid; }
    QString errorString() const { return m_error; }
    QString dir() const { return m_dir; }

    QString caCertPath() const { return m_caCertPath; }
    QString caKeyPath() const { return m_caKeyPath; }
    QSslCertificate caCertificate() const { return m_caCert; }
    // A bundle holding only this CA, for SSL_CERT_FILE.
    QString caBundlePath() const { return m_caCertPath; }
    // Writes the CA certificate, optionally after the system's bundle, to path; false on failure.
    bool writeBundle(const QString& path, bool withSystemCertificates = false) const;

    // A server certificate signed by this CA. The subject alternative names are the DNS names and
    // IP addresses given (the defaults cover loopback). nullopt on failure (see errorString()).
    std::optional<Issued> issue(const QString& commonName,
                                const QStringList& dnsNames = {QStringLiteral("localhost")},
                                const QStringList& ipAddresses = {QStringLiteral("127.0.0.1")});

    // A self-signed server certificate that no CA vouches for.
    std::optional<Issued> selfSigned(const QString& commonName,
                                     const QStringList& dnsNames = {QStringLiteral("localhost")},
                                     const QStringList& ipAddresses = {QStringLiteral("127.0.0.1")});

private:
    bool runOpenssl(const QStringList& arguments);
    std::optional<Issued> load(const QString& base);
    static QString altNames(const QStringList& dnsNames, const QStringList& ipAddresses);

    std::unique_ptr<QTemporaryDir> m_tempDir;
    QString m_dir;
    QString m_caCertPath;
    QString m_caKeyPath;
    QSslCertificate m_caCert;
    QString m_error;
    bool m_valid = false;
    int m_serial = 0;
};

} // namespace tarnix::testkit
