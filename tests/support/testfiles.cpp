#include "testfiles.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool appendFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

QJsonDocument runPythonJson(const char *script, const QStringList &arguments, int timeoutMs)
{
    QProcess python;
    python.start(QStringLiteral(THERMAVIK_PYTHON),
                 QStringList{QStringLiteral("-c"), QString::fromUtf8(script)} + arguments);
    if (!python.waitForFinished(timeoutMs)) {
        python.kill();
        python.waitForFinished();
        qWarning() << "python did not finish";
        return QJsonDocument();
    }
    if (python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        qWarning() << "python failed:" << python.readAllStandardError();
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput());
}
