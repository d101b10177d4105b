/*
 * Runs the openssl tool to make a throwaway authority and a server certificate signed by it, and
 * can then build a copy of the system's certificate store that includes the authority. The
 * constructor stops at the first step that fails and leaves the reason in problem_, which made()
 * tests. makeTrustingStore() needs the ca.pem written there, and inTrustingStore() needs the store
 * filled by makeTrustingStore(). Both temporary folders go with the object, so it must outlive
 * whatever uses their paths.
 */
#include "testca.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

TestCa::TestCa()
{
    // Run as root, scripts/board's servers read the certificate as www-data.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    QDir(dir_.path()).mkdir("server");
    const QString ext = dir_.filePath("server.ext");
    QFile f(ext);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\nbasicConstraints = CA:FALSE\n"
                "extendedKeyUsage = serverAuth\n") < 0) {
        problem_ = ext + ": not written";
        return;
    }
    // Closing flushes the buffered text, which the last openssl command reads by file name.
    f.close();
    const QString key = serverDir() + "/key.pem";
    const QString request = dir_.filePath("server.csr");
    // The order matters: the third command signs the second's request with the first's key and
    // certificate. -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
    if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=Brevio test CA", "-keyout", dir_.filePath("ca.key"), "-out", caFile()}) ||
        !openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
                  "-out", request}) ||
        !openssl({"x509", "-req", "-in", request, "-CA", caFile(), "-CAkey",
                  dir_.filePath("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext, "-out",
                  serverDir() + "/cert.pem"}))
        return;
    // ca.key is left out: the server needs only its own key and the certificates.
    for (const QString &path : {key, serverDir() + "/cert.pem", caFile()})
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                        QFile::ReadOther);
    ::chmod(QFile::encodeName(serverDir()).constData(), 0755);
}

bool TestCa::openssl(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    problem_ = "openssl " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll());
    return false;
}

namespace {

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

bool TestCa::makeTrustingStore(QString *problem)
{
    for (const char *dir : {"certs", "local", "hooks"})
        QDir(store_.path()).mkdir(dir);
    QProcess copy;
    copy.start("cp", {"-a", "/etc/ssl/certs/.", store_.filePath("certs")});
    if (!copy.waitForFinished(30000) || copy.exitCode() != 0 ||
        !QFile::copy(caFile(), store_.filePath("local/brevio-test-ca.crt"))) {
        *problem = "the copy of /etc/ssl/certs failed";
        return false;
    }
    // No hooks: Debian's Java hook would record the authority in the machine's dpkg triggers,
    // outside the copy.
    QProcess update;
    update.setProcessChannelMode(QProcess::MergedChannels);
    update.start("update-ca-certificates",
                 {"--etccertsdir", store_.filePath("certs"), "--localcertsdir",
                  store_.filePath("local"), "--hooksdir", store_.filePath("hooks")});
    // A zero exit code is not enough: the authority's PEM text must also be in the rebuilt bundle.
    if (!update.waitForFinished(120000) || update.exitCode() != 0 ||
        !contents(store_.filePath("certs/ca-certificates.crt"))
             .contains(contents(caFile()).trimmed())) {
        *problem = "update-ca-certificates: " + QString::fromLocal8Bit(update.readAll());
        return false;
    }
    return true;
}

QStringList TestCa::inTrustingStore(const QStringList &command) const
{
    // With sh -c, the word after the script becomes $0, so the second "sh" fills that place and
    // the store's folder is $1. After the shift, "$@" is the command alone, and it runs only if
    // the mount succeeded.
    const QString bind = "mount --bind \"$1\" /etc/ssl/certs && shift && exec \"$@\"";
    return ownMountNamespace() + QStringList{"sh", "-c", bind, "sh", store_.filePath("certs")} +
           command;
}

QStringList TestCa::ownMountNamespace()
{
    // Private propagation keeps the bind mount from spreading back to the machine's namespace. The
    // closing -- means that the command must follow directly.
    const QStringList mount{"--mount", "--propagation", "private", "--"};
    return ::geteuid() == 0 ? mount : QStringList{"--user", "--map-current-user"} + mount;
}
