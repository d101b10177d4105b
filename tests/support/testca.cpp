#include "testca.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>

TestCa::TestCa()
{
    // Run as root, scripts/board's servers read the certificate as www-data.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    QDir(dir_.path()).mkdir("server");
    const QString ext = dir_.filePath("server.ext");
    QFile f(ext);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write("subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
                "extendedKeyUsage = serverAuth\n") < 0) {
        problem_ = ext + ": not written";
        return;
    }
    f.close();
    const QString key = serverDir() + "/key.pem";
    const QString request = dir_.filePath("server.csr");
    if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=Brevio test CA", "-keyout", dir_.filePath("ca.key"), "-out", caFile()}) ||
        !openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
                  "-out", request}) ||
        !openssl({"x509", "-req", "-in", request, "-CA", caFile(), "-CAkey",
                  dir_.filePath("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext, "-out",
                  serverDir() + "/cert.pem"}))
        return;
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
