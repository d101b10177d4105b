#pragma once

#include <QString>
#include <QTemporaryDir>

// A certificate authority of the test's own, made with openssl, and a server certificate it
// signed for 127.0.0.1: serverDir() holds cert.pem and key.pem, as scripts/board --tls wants.
// Nothing of it is trusted anywhere until a test puts caFile() where a client looks.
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

private:
    bool openssl(const QStringList &args);

    QTemporaryDir dir_;
    QString problem_;
};
