#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A certificate authority of the test's own, made with openssl, and a server certificate it
// signed for 127.0.0.1 and localhost: serverDir() holds cert.pem and key.pem, as scripts/board
// --tls wants. Nothing of it is trusted anywhere until a test puts caFile() where a client looks.
class TestCa
{
public:
    TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    bool made() const { return problem_.isEmpty(); }
    QString problem() const { return problem_; }
    QString caFile() const { return dir_.filePath("ca.pem"); }
    QString serverDir() const { return dir_.filePath("server"); }

    // The system's store of authorities as it is, with this one added the way a user adds one
    // (update-ca-certificates), made in a folder of the test's: what a machine that trusts the
    // authority has at /etc/ssl/certs.
    bool makeTrustingStore(QString *problem);
    // unshare's arguments that run `command` with that store bound over /etc/ssl/certs for it
    // alone, in a mount namespace of its own: the machine's store is never touched.
    QStringList inTrustingStore(const QStringList &command) const;
    // unshare's options for a mount namespace of its own (and, not as root, a user namespace
    // that allows it).
    static QStringList ownMountNamespace();

private:
    bool openssl(const QStringList &args);

    QTemporaryDir dir_;
    QTemporaryDir store_;
    QString problem_;
};
