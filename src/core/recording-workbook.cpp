#include "recording-workbook.h"

#include "library-messages.h"
#include "logging.h"
#include "recording-lock.h"
#include "recording.h"

#include <QFile>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <xlsxwriter.h>

namespace {

const char *const columnTitles[] = {"Timestamp", "Seconds since start", "Temperature, K"};
// Reading the lines takes about two thirds of a build; compressing the sheets into the saved file, which
// reports nothing while it runs, the rest.
const qint64 readingSharePercent = 67;

struct WorkbookFreer
{
    void operator()(lxw_workbook *workbook) const { lxw_workbook_free(workbook); }
};
// A workbook that is not saved (workbook_close(), which frees it too) is freed unsaved.
using Workbook = std::unique_ptr<lxw_workbook, WorkbookFreer>;

// The file a workbook is built in beside its target, so that a failed save cannot replace an earlier workbook
// with a broken one. It goes unless it took the target's place.
class PartFile
{
public:
    explicit PartFile(const QString &target)
        : m_name(target + QLatin1String(".part")), m_path(QFile::encodeName(m_name))
    {
    }
    ~PartFile()
    {
        if (!m_placed)
            QFile::remove(m_name);
    }
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    const char *path() const { return m_path.constData(); }
    // rename(2) replaces an existing workbook atomically; QFile::rename would refuse to. 0, or the errno.
    int replace(const QString &target)
    {
        if (std::rename(m_path.constData(), QFile::encodeName(target).constData()) != 0)
            return errno;
        m_placed = true;
        return 0;
    }

private:
    QString m_name;
    QByteArray m_path;
    bool m_placed = false;
};

// Each percent once, rising.
class BuildProgress
{
public:
    explicit BuildProgress(const WorkbookProgress &report) : m_report(report) {}
    void operator()(int percent)
    {
        if (m_report && percent > m_reported) {
            m_reported = percent;
            m_report(percent);
        }
    }

private:
    const WorkbookProgress &m_report;
    int m_reported = -1;
};

bool startWorksheet(lxw_workbook *workbook, lxw_worksheet **sheet)
{
    *sheet = workbook_add_worksheet(workbook, nullptr);
    if (!*sheet)
        return false;
    if (worksheet_set_column(*sheet, 0, 0, 30.0, nullptr) != LXW_NO_ERROR ||
        worksheet_set_column(*sheet, 1, 2, 16.0, nullptr) != LXW_NO_ERROR)
        return false;
    for (lxw_col_t col = 0; col < 3; ++col) {
        if (worksheet_write_string(*sheet, 0, col, columnTitles[col], nullptr) != LXW_NO_ERROR)
            return false;
    }
    return true;
}

// Cell text is UTF-8: bytes that are none become replacement characters.
QByteArray cellText(const RecordingField &field)
{
    return QString::fromUtf8(field.begin, int(field.end - field.begin)).toUtf8();
}

// A value that is not finite has no valid form in a workbook's number cell, so it keeps its text; a field that
// is no number gives 0.
lxw_error writeNumber(lxw_worksheet *sheet, lxw_row_t row, lxw_col_t col, const RecordingField &field)
{
    double value = 0.0;
    parseRecordingNumber(field, &value);
    if (std::isfinite(value))
        return worksheet_write_number(sheet, row, col, value, nullptr);
    return worksheet_write_string(sheet, row, col, cellText(field).constData(), nullptr);
}

lxw_error writeRow(lxw_worksheet *sheet, lxw_row_t row, const RecordingField fields[3])
{
    lxw_error error = worksheet_write_string(sheet, row, 0, cellText(fields[0]).constData(), nullptr);
    if (error == LXW_NO_ERROR)
        error = writeNumber(sheet, row, 1, fields[1]);
    if (error == LXW_NO_ERROR)
        error = writeNumber(sheet, row, 2, fields[2]);
    return error;
}

// Why the workbook library failed: the system's reason where there is one, which the library tells only in the
// lines it prints (or leaves in errno), else the library's own word.
QString libraryFailure(lxw_error error, int systemError, const LibraryMessageCapture &messages)
{
    const QString reason = messages.systemError();
    if (!reason.isEmpty())
        return reason;
    switch (error) {
    case LXW_ERROR_CREATING_XLSX_FILE:
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_READING_TMPFILE:
    case LXW_ERROR_ZIP_FILE_OPERATION:
        if (systemError != 0)
            return qt_error_string(systemError);
        break;
    default:
        break;
    }
    return QString::fromUtf8(lxw_strerror(error));
}

Status interrupted()
{
    return Status::cancelled(QStringLiteral("interrupted"));
}

// What one build reads, writes and tells.
struct WorkbookBuild
{
    QFile &tmp;
    qint64 maxRowsPerSheet;
    BuildProgress report;
    const LibraryMessageCapture &libraryMessages;
    const std::atomic<bool> *cancel;
    qint64 readings = 0;

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

// Writes the ".tmp"'s readings into workbook's sheets; a failure says why the workbook cannot be saved.
Status writeRows(WorkbookBuild &build, lxw_workbook *workbook)
{
    const lxw_row_t rowsPerSheet = lxw_row_t(qBound<qint64>(2, build.maxRowsPerSheet, LXW_ROW_MAX));
    const qint64 tmpSize = build.tmp.size();
    lxw_worksheet *sheet = nullptr;
    if (!startWorksheet(workbook, &sheet))
        return Status::system(QStringLiteral("cannot add a worksheet"));
    lxw_row_t row = 1;
    QByteArray buffer(maxRecordingLineLength + 2, Qt::Uninitialized);
    for (;;) {
        qint64 length = build.tmp.readLine(buffer.data(), buffer.size());
        if (length <= 0)
            break;
        if (buffer.at(int(length) - 1) != '\n' && !build.tmp.atEnd()) {
            while (length > 0 && buffer.at(int(length) - 1) != '\n')
                length = build.tmp.readLine(buffer.data(), buffer.size());
            continue;
        }
        // A NUL ends the line's text.
        RecordingField fields[3];
        if (splitRecordingLine(buffer.constData(), int(qstrnlen(buffer.constData(), uint(length))), '\t', fields) !=
            RecordingLineFields::Three)
            continue;

        if (build.cancelled())
            return interrupted();
        if (row == rowsPerSheet) {
            if (!startWorksheet(workbook, &sheet))
                return Status::system(QStringLiteral("cannot add a worksheet"));
            row = 1;
        }
        const lxw_error error = writeRow(sheet, row, fields);
        if (error != LXW_NO_ERROR)
            return Status::system(libraryFailure(error, 0, build.libraryMessages));
        ++row;
        ++build.readings;
        if (tmpSize > 0)
            build.report(int(build.tmp.pos() * readingSharePercent / tmpSize));
    }
    if (build.tmp.error() != QFileDevice::NoError)
        return Status::system(QStringLiteral("cannot read %1: %2").arg(build.tmp.fileName(), build.tmp.errorString()));
    return Status();
}

// Saves the workbook in fileName's place; a failure says why not.
Status saveWorkbook(WorkbookBuild &build, Workbook workbook, PartFile &part, const QString &fileName)
{
    build.tmp.close();
    if (build.cancelled())
        return interrupted();
    errno = 0;
    const lxw_error closeError = workbook_close(workbook.release());
    if (closeError != LXW_NO_ERROR)
        return Status::system(libraryFailure(closeError, errno, build.libraryMessages));
    // Saving cannot be cut short, but what it saved is not put in the workbook's place.
    if (build.cancelled())
        return interrupted();
    const int renameError = part.replace(fileName);
    return renameError == 0 ? Status() : Status::system(qt_error_string(renameError));
}

StatusOr<WorkbookResult> writeWorkbook(WorkbookBuild &build, const QString &fileName)
{
    build.report(0);
    PartFile part(fileName);
    lxw_workbook_options options;
    std::memset(&options, 0, sizeof options);
    options.constant_memory = LXW_TRUE;
    options.tmpdir = nullptr;
    errno = 0;
    Workbook workbook(workbook_new_opt(part.path(), &options));
    if (!workbook) {
        const int systemError = errno;
        return Status::system(
            QStringLiteral("Cannot create workbook %1: %2")
                .arg(fileName, libraryFailure(LXW_ERROR_CREATING_XLSX_FILE, systemError, build.libraryMessages)));
    }
    Status saved = writeRows(build, workbook.get());
    if (saved)
        saved = saveWorkbook(build, std::move(workbook), part, fileName);
    if (!saved) {
        const QString text = QStringLiteral("Cannot save workbook %1: %2").arg(fileName, saved.text());
        return saved.kind() == Status::Kind::Cancelled ? Status::cancelled(text) : Status::system(text);
    }
    qCDebug(lcRecording) << "workbook built:" << fileName << "with" << build.readings << "readings";
    build.report(100);
    return WorkbookResult::Written;
}

} // namespace

StatusOr<WorkbookResult> buildRecordingWorkbook(const QString &fileName, qint64 maxRowsPerSheet,
                                                const WorkbookProgress &progress, WorkbookTmpLock tmpLock,
                                                const std::atomic<bool> *cancel)
{
    QFile tmp(fileName + QLatin1String(".tmp"));
    if (!tmp.open(QIODevice::ReadOnly))
        return WorkbookResult::NoData;
    // A ".tmp" that a recording still writes would be read to a moment's end, and its rows that come after would
    // be missing from the workbook.
    StatusOr<std::unique_ptr<RecordingLock>> lock = tmpLock == WorkbookTmpLock::Take
                                                        ? RecordingLock::lockOpenFile(tmp.handle(), tmp.fileName())
                                                        : StatusOr<std::unique_ptr<RecordingLock>>(nullptr);
    if (lock.kind() == Status::Kind::InUse)
        return Status::inUse(QStringLiteral("Cannot build workbook %1: %2").arg(fileName, lock.text()));
    LibraryMessageCapture libraryMessages;
    WorkbookBuild build{tmp, maxRowsPerSheet, BuildProgress(progress), libraryMessages, cancel};
    StatusOr<WorkbookResult> result = writeWorkbook(build, fileName);
    for (const QString &line : libraryMessages.lines())
        qCDebug(lcRecording) << "workbook library:" << line;
    return result;
}
