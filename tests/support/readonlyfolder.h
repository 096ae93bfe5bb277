// A folder, with one file in it, that cannot be written by anyone, root included (tests run as root in CI,
// and root writes past any permission bits): a read-only tmpfs mounted on it where mounting is allowed, a folder
// and file without write permission for an ordinary user. Undone when the object goes.
#pragma once

#include <QByteArray>
#include <QString>

class ReadOnlyFolder
{
public:
    // Makes path (which must not exist yet) holding fileName with content.
    ReadOnlyFolder(const QString &path, const QString &fileName, const QByteArray &content);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    // False when neither way worked; the reason is in errorString().
    bool isReadOnly() const { return readOnly; }
    QString errorString() const { return error; }
    QString path() const { return folder; }
    QString filePath() const;

private:
    QString folder;
    QString file;
    QString error;
    bool mounted = false;
    bool readOnly = false;
};
