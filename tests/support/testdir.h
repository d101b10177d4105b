#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A fresh temporary working directory for the life of the object; the old one comes back after.
class WorkingDirectory
{
public:
    WorkingDirectory() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    ~WorkingDirectory() { QDir::setCurrent(previous_); }
    QString path() const { return dir_.path(); }
    QString file(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QString previous_;
};

// Permission bits do not stop root, so a test of a write-protected file takes the identity of
// an ordinary user for its duration. On Windows a read-only file stops everyone: nothing to do.
class AsOrdinaryUser
{
public:
#ifdef Q_OS_UNIX
    AsOrdinaryUser()
    {
        if (::geteuid() == 0)
            switched_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
    }
    ~AsOrdinaryUser()
    {
        if (switched_) {
            [[maybe_unused]] int a = ::seteuid(0);
            [[maybe_unused]] int b = ::setegid(0);
        }
    }

private:
    bool switched_ = false;
#else
    ~AsOrdinaryUser()
    {
    } // a scope, like the other's
#endif
};

// A file holding `bytes` that nobody may write (and its folder open to all, so that the ordinary
// user a root test becomes can reach it), made writable again at the end. Take the user's
// identity (AsOrdinaryUser), then ask refusesWrites() before relying on it: where a read-only
// file stops nobody (Wine run as root) a test has nothing to check.
class WriteProtectedFile
{
public:
    WriteProtectedFile(const QString &folder, const QString &path, const QByteArray &bytes)
        : path_(path)
    {
        writeFile(path, bytes);
        QFile::setPermissions(folder, QFile::Permissions(0x7777));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    ~WriteProtectedFile() { QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner); }
    WriteProtectedFile(const WriteProtectedFile &) = delete;
    WriteProtectedFile &operator=(const WriteProtectedFile &) = delete;

    // Whether a write is refused to the user the test is now; `denied` is then the system's
    // reason, as a failed write reports it.
    bool refusesWrites()
    {
        QFile probe(path_);
        if (probe.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        denied = probe.errorString();
        return true;
    }
    QString denied;

private:
    QString path_;
};
