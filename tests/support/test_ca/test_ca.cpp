/*
 * Makes a throwaway certificate authority for tests by running the openssl command line, then
 * issues elliptic-curve server certificates from it. The constructor creates the CA's key and
 * certificate and marks the object valid as its last step; issuing and bundling refuse to work
 * before that. Issued and self-signed certificates both end in one loading step, which parses the
 * files openssl left on disk and adds a chain file. The operations that return a certificate leave
 * the reason for a failure in m_error rather than throwing.
 */
#include "support/test_ca/test_ca.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

namespace tarnix::testkit {

namespace {
// Applied to the start and to the finish separately, so one openssl call may block for about twice
// this long.
constexpr int kOpensslTimeoutMs = 30000;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates first, so a shorter text leaves no tail of an older file behind; a short write counts
// as failure.
bool writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}
} // namespace

// With an empty dir the files live in a temporary folder that goes away with this object; a given
// dir is kept, and ca.pem and ca.key in it are replaced.
TestCa::TestCa(const QString& commonName, const QString& dir) {
    if (dir.isEmpty()) {
        m_tempDir = std::make_unique<QTemporaryDir>();
        if (!m_tempDir->isValid()) {
            m_error = QStringLiteral("no temporary folder: ") + m_tempDir->errorString();
            return;
        }
        m_dir = m_tempDir->path();
    } else {
        m_dir = dir;
        QDir().mkpath(m_dir);
    }
    m_caCertPath = m_dir + QStringLiteral("/ca.pem");
    m_caKeyPath = m_dir + QStringLiteral("/ca.key");
    // The -nodes option leaves the key unencrypted, so openssl never stops to ask for a
    // passphrase. CA:TRUE and keyCertSign are what let a verifier accept certificates signed by
    // this one.
    const bool made = runOpenssl(
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), m_caKeyPath, QStringLiteral("-out"), m_caCertPath,
         QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
         QStringLiteral("/CN=") + commonName, QStringLiteral("-addext"),
         QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
         QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    if (!made)
        return;
    const auto certs = QSslCertificate::fromData(readAll(m_caCertPath), QSsl::Pem);
    if (certs.isEmpty()) {
        m_error = QStringLiteral("the CA certificate does not load");
        return;
    }
    m_caCert = certs.first();
    m_valid = true;
}

TestCa::~TestCa() = default;

bool TestCa::runOpenssl(const QStringList& arguments) {
    QProcess p;
    // openssl reports its errors on standard error; merging the channels lets the single readAll
    // below pick them up.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), arguments);
    if (!p.waitForStarted(kOpensslTimeoutMs)) {
        m_error = QStringLiteral("openssl does not start: ") + p.errorString();
        return false;
    }
    if (!p.waitForFinished(kOpensslTimeoutMs)) {
        // The short wait after the kill lets the process end before the QProcess is destroyed.
        p.kill();
        p.waitForFinished(1000);
        m_error = QStringLiteral("openssl did not finish in time");
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("openssl ") + arguments.value(0) + QStringLiteral(" failed: ") +
                  QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

QString TestCa::altNames(const QStringList& dnsNames, const QStringList& ipAddresses) {
    QStringList parts;
    for (const QString& n : dnsNames)
        parts << QStringLiteral("DNS:") + n;
    for (const QString& ip : ipAddresses)
        parts << QStringLiteral("IP:") + ip;
    return parts.join(QLatin1Char(','));
}

std::optional<TestCa::Issued> TestCa::load(const QString& base) {
    Issued out;
    out.certPath = base + QStringLiteral(".pem");
    out.keyPath = base + QStringLiteral(".key");
    out.chainPath = base + QStringLiteral("-chain.pem");
    const QByteArray certPem = readAll(out.certPath);
    const auto certs = QSslCertificate::fromData(certPem, QSsl::Pem);
    // The algorithm must match the "ec" keys generated here; a key of another kind would load as
    // null.
    out.key = QSslKey(readAll(out.keyPath), QSsl::Ec, QSsl::Pem);
    if (certs.isEmpty() || out.key.isNull()) {
        m_error = QStringLiteral("the issued certificate or key does not load: ") + base;
        return std::nullopt;
    }
    out.certificate = certs.first();
    // The server's own certificate comes first and the CA's after it, the order TLS expects in a
    // chain.
    if (!writeAll(out.chainPath, certPem + readAll(m_caCertPath))) {
        m_error = QStringLiteral("cannot write ") + out.chainPath;
        return std::nullopt;
    }
    return out;
}

std::optional<TestCa::Issued> TestCa::issue(const QString& commonName, const QStringList& dnsNames,
                                            const QStringList& ipAddresses) {
    if (!m_valid)
        return std::nullopt;
    // The counter is shared with selfSigned: from 4, an issue here writes server5.* and a
    // self-signed one next writes self6.*.
    const QString base = m_dir + QStringLiteral("/server") + QString::number(++m_serial);
    const QString csr = base + QStringLiteral(".csr");
    const QString ext = base + QStringLiteral(".ext");
    QByteArray extText = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\n";
    const QString san = altNames(dnsNames, ipAddresses);
    if (!san.isEmpty())
        extText += "subjectAltName=" + san.toUtf8() + '\n';
    // The extensions go in a file for the signing step, because x509 -req does not by default take
    // them from the request.
    if (!writeAll(ext, extText)) {
        m_error = QStringLiteral("cannot write ") + ext;
        return std::nullopt;
    }
    if (!runOpenssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                     QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                     QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"), base + QStringLiteral(".key"), QStringLiteral("-out"), csr,
                     QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName}))
        return std::nullopt;
    // The serial number follows the counter, 1005 for server5, so certificates from one object
    // never share an issuer and serial.
    if (!runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr,
                     QStringLiteral("-CA"), m_caCertPath, QStringLiteral("-CAkey"), m_caKeyPath,
                     QStringLiteral("-set_serial"), QString::number(1000 + m_serial), QStringLiteral("-days"),
                     QStringLiteral("30"), QStringLiteral("-extfile"), ext, QStringLiteral("-out"),
                     base + QStringLiteral(".pem")}))
        return std::nullopt;
    return load(base);
}

// The new key signs its own certificate, so the CA's key plays no part and a client trusting only
// the CA has no reason to accept it.
std::optional<TestCa::Issued> TestCa::selfSigned(const QString& commonName, const QStringList& dnsNames,
                                                 const QStringList& ipAddresses) {
    const QString base = m_dir + QStringLiteral("/self") + QString::number(++m_serial);
    QStringList args{QStringLiteral("req"),
                     QStringLiteral("-x509"),
                     QStringLiteral("-newkey"),
                     QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"),
                     QStringLiteral("ec_paramgen_curve:prime256v1"),
                     QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"),
                     base + QStringLiteral(".key"),
                     QStringLiteral("-out"),
                     base + QStringLiteral(".pem"),
                     QStringLiteral("-days"),
                     QStringLiteral("30"),
                     QStringLiteral("-subj"),
                     QStringLiteral("/CN=") + commonName};
    const QString san = altNames(dnsNames, ipAddresses);
    // Here the names go on the command line, since req -x509 makes and signs the certificate in
    // one step.
    if (!san.isEmpty())
        args << QStringLiteral("-addext") << QStringLiteral("subjectAltName=") + san;
    if (!runOpenssl(args))
        return std::nullopt;
    return load(base);
}

// Writes the CA certificate as a trust file, optionally after the system's own so that a client
// using it can still verify public servers. An invalid CA returns false before path is touched.
bool TestCa::writeBundle(const QString& path, bool withSystemCertificates) const {
    if (!m_valid)
        return false;
    QByteArray data;
    if (withSystemCertificates) {
        for (const QSslCertificate& c : QSslConfiguration::systemCaCertificates())
            data += c.toPem();
    }
    data += readAll(m_caCertPath);
    return writeAll(path, data);
}

} // namespace tarnix::testkit
