#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace brevio {

// The one failure the settings code reports: it carries a message a user can read
// ("Invalid input", or the file, its folder and the system's own text for a failed open, read,
// write or rename: "brevio.cfg in /srv: Permission denied").
class IoError : public std::runtime_error
{
public:
    explicit IoError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

struct Settings
{
    QByteArray userName;
    QByteArray serverUrl;
    qint32 lineCount = 0;

    friend bool operator==(const Settings &, const Settings &) = default;
};

inline constexpr char SettingsFileName[] = "brevio.cfg";
// The base URL a first run offers, and the main window shows until the settings are read: the
// board scripts/run starts.
inline constexpr char DefaultServerUrl[] = "http://127.0.0.1:8040/";

// Parses the file's bytes. Throws IoError("Invalid input") when the count is not a number.
Settings parseSettings(const QByteArray &bytes);

// The bytes the writer puts into the file: three lines, each ending in CR LF.
QByteArray formatSettings(const Settings &settings);

// Reads `path`. Returns false, touching nothing, when the file cannot be opened for reading
// (no such file, no permission): the caller tells a first run by that. Any failure after the
// open throws IoError.
bool readSettingsFile(const QString &path, Settings &out);

// True when `path` is there to be rewritten: a file that can be opened for reading right now,
// or a folder of that name (whose rewrite then fails with the I/O error, as it should).
bool settingsFileReadable(const QString &path);

// Replaces `path` with the three lines, owner-only (0600). The new content goes to a temporary
// file renamed over the old one, so a failed write leaves the old file whole; a link is
// written through to its target. In a folder that may not be written, a writable file is
// rewritten in place instead. A file that exists but may not be written fails before anything
// is touched. Throws IoError.
void writeSettingsFile(const QString &path, const Settings &settings);

} // namespace brevio
