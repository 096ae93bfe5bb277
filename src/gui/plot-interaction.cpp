/*
 * Gives a Qwt plot rubber-band zoom, panning, wheel magnification, a coordinate tracker under the
 * cursor, an optional pause, and a context menu with Reset view and Export image. PlotInteraction
 * takes the plot as its QObject parent and hangs its helpers on the canvas. Every helper that
 * changes the axes reports through viewMoved, which marks the view as set by the user. After that,
 * shiftView moves the view by a delta, and resetView hands it back to automatic scaling. Pausing
 * shows a label and emits pausedChanged, and resuming resets the view. Export runs through a
 * dialog and then the free function exportPlotImage, which picks PNG, SVG, PDF or another raster
 * format from the file's ending.
 */
#include "plot-interaction.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QSvgGenerator>
#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_magnifier.h>
#include <qwt_plot_panner.h>
#include <qwt_plot_picker.h>
#include <qwt_plot_renderer.h>
#include <qwt_plot_textlabel.h>
#include <qwt_plot_zoomer.h>
#include <qwt_scale_div.h>

#include <memory>

namespace {

// Vector formats are laid out at the usual screen resolution, so a chosen size means the same in every format.
constexpr int dotsPerInch = 96;
// These are the file dialog's filters. imageFileNameWithEnding reads the chosen filter's "*.ext"
// to complete a name typed without an ending.
const char imageFilters[] = "PNG image (*.png);;SVG drawing (*.svg);;PDF document (*.pdf)";

// The last folder an image went to in this run; the next export starts there.
QString lastExportDirectory;

// Shows the cursor's coordinates on the bottom and left axes, formatted by the caller's
// TrackerFormat, whenever the mouse is over the canvas, with no rubber band.
class TrackerPicker : public QwtPlotPicker
{
public:
    TrackerPicker(QWidget *canvas, PlotInteraction::TrackerFormat format)
        : QwtPlotPicker(QwtPlot::xBottom, QwtPlot::yLeft, QwtPicker::NoRubberBand, QwtPicker::AlwaysOn, canvas),
          format(std::move(format))
    {
    }

    // Qwt fits the box to the text's design width, and clips the text to it; hinted glyphs on a screen may come
    // out wider, which cut off the end of the text, its unit. The box gets room on both sides, within the canvas.
    QRect trackerRect(const QFont &font) const override
    {
        QRect rect = QwtPlotPicker::trackerRect(font);
        if (rect.isEmpty())
            return rect;
        // Measures the text that will actually be shown, with the screen font's own metrics.
        const int textWidth = QFontMetrics(font).horizontalAdvance(trackerText(trackerPosition()).text());
        // extra is the widening needed: the larger of box and text width, plus 4 px on each side,
        // less the box width. For example, a box of 80 and text of 86 give 86 + 8 − 80 = 14.
        const int extra = qMax(rect.width(), textWidth) + 2 * textPadding - rect.width();
        // An odd extra puts the smaller half on the left: 15 adds 7 px left and 8 px right.
        rect.adjust(-extra / 2, 0, extra - extra / 2, 0);
        // The box is then moved, not shrunk, back inside the pick area. The left check runs last,
        // so a box wider than the area ends flush with its left edge.
        const QRect area = pickArea().boundingRect().toRect();
        if (rect.right() > area.right())
            rect.moveRight(area.right());
        if (rect.left() < area.left())
            rect.moveLeft(area.left());
        return rect;
    }

protected:
    QwtText trackerTextF(const QPointF &pos) const override
    {
        QwtText text(format(pos));
        // Readable over the curve and the grid.
        text.setBackgroundBrush(QColor(255, 255, 255, 210));
        return text;
    }

private:
    static constexpr int textPadding = 4;
    PlotInteraction::TrackerFormat format;
};

// A zoomer whose history starts afresh at every rubber band: the view may have been scaled automatically,
// panned or magnified since the last one, and the zoomer measures its smallest band against that start.
class ViewZoomer : public QwtPlotZoomer
{
public:
    using QwtPlotZoomer::QwtPlotZoomer;

protected:
    void begin() override
    {
        // Takes the current axes as the zoom base without a replot, discarding any earlier zoom
        // stack.
        setZoomBase(false);
        QwtPlotZoomer::begin();
    }
};

class ViewMagnifier : public QwtPlotMagnifier
{
public:
    ViewMagnifier(QWidget *canvas, std::function<void()> rescaled)
        : QwtPlotMagnifier(canvas), rescaled(std::move(rescaled))
    {
    }

protected:
    void rescale(double factor) override
    {
        QwtPlotMagnifier::rescale(factor);
        // Only a real change of scale marks the view as set by the user.
        if (factor != 1.0)
            rescaled();
    }

private:
    std::function<void()> rescaled;
};

class ExportImageDialog : public QDialog
{
public:
    // Asks for a file and a size. The size is either the plot's size on screen or a chosen width
    // and height, whose spins are enabled only while Chosen size is checked.
    ExportImageDialog(const QSize &shownSize, QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("exportImageDialog"));
        setWindowTitle(PlotInteraction::tr("Export image"));

        fileEdit = new QLineEdit(this);
        fileEdit->setObjectName(QStringLiteral("exportFileEdit"));
        auto *browseButton = new QPushButton(PlotInteraction::tr("Browse..."), this);
        browseButton->setObjectName(QStringLiteral("exportBrowseButton"));
        auto *fileRow = new QHBoxLayout;
        fileRow->addWidget(fileEdit);
        fileRow->addWidget(browseButton);

        shownSizeRadio = new QRadioButton(
            PlotInteraction::tr("Size shown (%1 × %2 pixels)").arg(shownSize.width()).arg(shownSize.height()), this);
        shownSizeRadio->setObjectName(QStringLiteral("exportShownSizeRadio"));
        shownSizeRadio->setChecked(true);
        chosenSizeRadio = new QRadioButton(PlotInteraction::tr("Chosen size"), this);
        chosenSizeRadio->setObjectName(QStringLiteral("exportChosenSizeRadio"));
        widthSpin = sizeSpin(QStringLiteral("exportWidthSpin"), shownSize.width());
        heightSpin = sizeSpin(QStringLiteral("exportHeightSpin"), shownSize.height());
        auto *chosenRow = new QHBoxLayout;
        chosenRow->addWidget(chosenSizeRadio);
        chosenRow->addWidget(widthSpin);
        chosenRow->addWidget(new QLabel(QStringLiteral("×"), this));
        chosenRow->addWidget(heightSpin);
        chosenRow->addStretch();

        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        QPushButton *okButton = buttons->button(QDialogButtonBox::Ok);
        // OK stays disabled until the file field holds more than blanks.
        okButton->setEnabled(false);

        auto *layout = new QFormLayout(this);
        layout->addRow(PlotInteraction::tr("File"), fileRow);
        layout->addRow(PlotInteraction::tr("Size"), shownSizeRadio);
        layout->addRow(QString(), chosenRow);
        layout->addRow(buttons);

        connect(chosenSizeRadio, &QRadioButton::toggled, widthSpin, &QSpinBox::setEnabled);
        connect(chosenSizeRadio, &QRadioButton::toggled, heightSpin, &QSpinBox::setEnabled);
        connect(fileEdit, &QLineEdit::textChanged, okButton,
                [okButton](const QString &text) { okButton->setEnabled(!text.trimmed().isEmpty()); });
        connect(browseButton, &QPushButton::clicked, this, &ExportImageDialog::browse);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        this->shownSize = shownSize;
    }

    // Returns the typed name with ".png" added when it has no ending. The empty filter never
    // matches, which is why ".png" is the default.
    QString fileName() const { return imageFileNameWithEnding(fileEdit->text().trimmed(), QString()); }
    QSize size() const
    {
        return chosenSizeRadio->isChecked() ? QSize(widthSpin->value(), heightSpin->value()) : shownSize;
    }

private:
    QSpinBox *sizeSpin(const QString &name, int value)
    {
        auto *spin = new QSpinBox(this);
        spin->setObjectName(name);
        // Each side may be 16 to 20000 pixels.
        spin->setRange(16, 20000);
        spin->setSuffix(PlotInteraction::tr(" px"));
        spin->setValue(value);
        spin->setEnabled(false);
        return spin;
    }

    void browse()
    {
        // An empty field starts the file dialog in this run's last export folder; otherwise it
        // starts at the typed name.
        const QString start = fileEdit->text().isEmpty() ? lastExportDirectory : fileEdit->text();
        QString selectedFilter;
        const QString chosen = QFileDialog::getSaveFileName(this, PlotInteraction::tr("Export image"), start,
                                                            PlotInteraction::tr(imageFilters), &selectedFilter);
        if (!chosen.isEmpty())
            fileEdit->setText(imageFileNameWithEnding(chosen, selectedFilter));
    }

    QLineEdit *fileEdit;
    QRadioButton *shownSizeRadio;
    QRadioButton *chosenSizeRadio;
    QSpinBox *widthSpin;
    QSpinBox *heightSpin;
    QSize shownSize;
};

void setError(QString *errorMessage, const QString &message)
{
    // The message is kept only when the caller passed somewhere to keep it.
    if (errorMessage)
        *errorMessage = message;
}

} // namespace

PlotInteraction::PlotInteraction(QwtPlot *plot, Pausing pausing, TrackerFormat trackerFormat)
    : QObject(plot), m_plot(plot), m_canvas(plot->canvas())
{
    QWidget *canvas = m_canvas;

    // Built without a replot, on the plot's canvas.
    auto *zoomer = new ViewZoomer(canvas, false);
    zoomer->setTrackerMode(QwtPicker::AlwaysOff);
    zoomer->setRubberBandPen(QPen(Qt::darkGray, 1.0, Qt::DashLine));
    // The right button belongs to the context menu, the middle one to the panner, and "Reset view" replaces
    // the zoomer's own history, which knows nothing of panning and the wheel.
    zoomer->setMousePattern(QwtEventPattern::MouseSelect2, Qt::NoButton);
    zoomer->setMousePattern(QwtEventPattern::MouseSelect3, Qt::NoButton);
    zoomer->setMousePattern(QwtEventPattern::MouseSelect6, Qt::NoButton);
    zoomer->setKeyPattern(QwtEventPattern::KeyUndo, Qt::Key_unknown);
    zoomer->setKeyPattern(QwtEventPattern::KeyRedo, Qt::Key_unknown);
    zoomer->setKeyPattern(QwtEventPattern::KeyHome, Qt::Key_unknown);
    // A finished zoom marks the view as set by the user.
    connect(zoomer, &QwtPlotZoomer::zoomed, this, &PlotInteraction::viewMoved);

    // Two panners: the middle button alone, and Shift with the left button, so panning also works
    // without a middle button.
    for (const auto &[button, modifiers] : {std::pair<Qt::MouseButton, Qt::KeyboardModifiers>{Qt::MiddleButton, {}},
                                            {Qt::LeftButton, Qt::ShiftModifier}}) {
        auto *panner = new QwtPlotPanner(canvas);
        panner->setMouseButton(button, modifiers);
        connect(panner, &QwtPanner::panned, this, &PlotInteraction::viewMoved);
    }

    auto *magnifier = new ViewMagnifier(canvas, [this] { viewMoved(); });
    // No mouse drag magnifies; only the wheel does.
    magnifier->setMouseButton(Qt::NoButton);
    // Turning the wheel away from the user zooms in, as in most programs; Qwt's default does the opposite.
    magnifier->setWheelFactor(1.1);

    // The canvas is the picker's parent and owns it, so no pointer is kept.
    new TrackerPicker(canvas, std::move(trackerFormat));

    if (pausing == Pausing::Pausable) {
        m_pauseAction = new QAction(tr("Pause"), this);
        // The same action both pauses and resumes, flipping the current state.
        connect(m_pauseAction, &QAction::triggered, this, [this] { setPaused(!m_paused); });
        QwtText label(tr("Paused"));
        label.setRenderFlags(Qt::AlignRight | Qt::AlignTop);
        label.setColor(Qt::darkGray);
        // Attached for good, so that the plot owns it; shown only while paused.
        m_pausedLabel = new QwtPlotTextLabel;
        m_pausedLabel->setText(label);
        m_pausedLabel->hide();
        m_pausedLabel->attach(plot);
    }
    m_resetViewAction = new QAction(tr("Reset view"), this);
    connect(m_resetViewAction, &QAction::triggered, this, &PlotInteraction::resetView);
    m_exportImageAction = new QAction(tr("Export image..."), this);
    connect(m_exportImageAction, &QAction::triggered, this, &PlotInteraction::exportImage);

    plot->setContextMenuPolicy(Qt::CustomContextMenu);
    // A fresh menu is built for each request and deletes itself once closed. The actions belong to
    // this object, so they outlive every menu.
    connect(plot, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        QMenu *menu = createContextMenu(m_plot);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_plot->mapToGlobal(pos));
    });
    // Installed after the zoomer's, so it sees a double click first and the zoomer never starts on it.
    canvas->installEventFilter(this);
}

QMenu *PlotInteraction::createContextMenu(QWidget *parent) const
{
    auto *menu = new QMenu(parent);
    if (m_pauseAction)
        menu->addAction(m_pauseAction);
    menu->addAction(m_resetViewAction);
    menu->addSeparator();
    menu->addAction(m_exportImageAction);
    return menu;
}

bool PlotInteraction::eventFilter(QObject *watched, QEvent *event)
{
    // A left double click on the canvas resets the view and is consumed there.
    if (watched == m_canvas && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        resetView();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void PlotInteraction::viewMoved()
{
    m_viewMoved = true;
}

void PlotInteraction::shiftView(int axisId, double delta)
{
    // A view still under automatic scaling is left alone, so only a user-set view moves. For
    // example, an x range of 100–200 with delta 5 becomes 105–205.
    if (!m_viewMoved)
        return;
    const QwtInterval interval = m_plot->axisScaleDiv(axisId).interval();
    m_plot->setAxisScale(axisId, interval.minValue() + delta, interval.maxValue() + delta);
}

void PlotInteraction::resetView()
{
    // The automatic view is the present one: a paused picture resumes (which resets the view).
    if (m_paused) {
        setPaused(false);
        return;
    }
    // Both axes go back to automatic scaling; the replot applies it.
    m_plot->setAxisAutoScale(QwtPlot::xBottom, true);
    m_plot->setAxisAutoScale(QwtPlot::yLeft, true);
    m_plot->replot();
    // The view counts as automatic again, so shiftView ignores it until the user moves it once
    // more.
    m_viewMoved = false;
}

void PlotInteraction::setPaused(bool paused)
{
    // Does nothing on a plot made without pausing, or when the state is already the requested one,
    // so pausedChanged fires only on a real change.
    if (!m_pauseAction || paused == m_paused)
        return;
    m_paused = paused;
    m_pauseAction->setText(paused ? tr("Resume") : tr("Pause"));
    m_pausedLabel->setVisible(paused);
    emit pausedChanged(paused);
    // Pausing only replots to show the label. Resuming goes through resetView, which also replots.
    if (paused)
        m_plot->replot();
    else
        resetView();
}

void PlotInteraction::exportImage()
{
    // The dialog offers the plot's current widget size as the shown size.
    ExportImageDialog dialog(m_plot->size(), m_plot->window());
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString fileName = dialog.fileName();
    // The folder is remembered before writing, so the next export starts there even if this one
    // fails.
    lastExportDirectory = QFileInfo(fileName).absolutePath();

    // The label tells the user on screen; a picture for a report does not need it.
    if (m_pausedLabel)
        m_pausedLabel->hide();
    QString error;
    // The paused label is restored after rendering whether or not the export succeeded.
    const bool written = exportPlotImage(m_plot, fileName, dialog.size(), &error);
    if (m_pausedLabel)
        m_pausedLabel->setVisible(m_paused);

    if (written)
        emit statusMessage(tr("Image saved: %1").arg(QDir::toNativeSeparators(fileName)), 5000);
    else
        emit statusMessage(error, 0);
}

bool exportPlotImage(QwtPlot *plot, const QString &fileName, const QSize &size, QString *errorMessage)
{
    // The ending, lower-cased, picks the path: svg and pdf draw on a vector device, and anything
    // else goes to QImageWriter.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    const QRectF target(QPointF(0.0, 0.0), QSizeF(size));
    const QString cannotWrite = PlotInteraction::tr("Cannot save image %1").arg(QDir::toNativeSeparators(fileName));
    QwtPlotRenderer renderer;
    // The canvas frame is left out of the exported picture.
    renderer.setDiscardFlag(QwtPlotRenderer::DiscardCanvasFrame);

    if (suffix == QLatin1String("svg") || suffix == QLatin1String("pdf")) {
        std::unique_ptr<QPaintDevice> device;
        if (suffix == QLatin1String("svg")) {
            auto svg = std::make_unique<QSvgGenerator>();
            svg->setFileName(fileName);
            // SVG size and view box are both the pixel size, declared at 96 dpi.
            svg->setSize(size);
            svg->setViewBox(target);
            svg->setResolution(dotsPerInch);
            svg->setTitle(plot->title().text());
            device = std::move(svg);
        } else {
            auto pdf = std::make_unique<QPdfWriter>(fileName);
            pdf->setResolution(dotsPerInch);
            pdf->setTitle(plot->title().text());
            // The PDF page is the pixel size in points, at 72 points to 96 pixels: 960 × 480 px
            // becomes 720 × 360 pt. With no margins, the rendering fills the page exactly.
            const QSizeF points = QSizeF(size) * 72.0 / dotsPerInch;
            pdf->setPageLayout(QPageLayout(QPageSize(points, QPageSize::Point, QString(), QPageSize::ExactMatch),
                                           QPageLayout::Portrait, QMarginsF(), QPageLayout::Point));
            device = std::move(pdf);
        }
        QPainter painter;
        // begin fails when the device cannot open its file; the same message covers a failing end.
        if (!painter.begin(device.get())) {
            setError(errorMessage, cannotWrite);
            return false;
        }
        renderer.render(plot, &painter, target);
        if (!painter.end()) {
            setError(errorMessage, cannotWrite);
            return false;
        }
        return true;
    }

    const QByteArray format = suffix.toLatin1();
    // An ending that Qt cannot write is refused before any rendering; this includes no ending at
    // all.
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        setError(errorMessage, PlotInteraction::tr("Cannot save image %1: unknown image format \"%2\"")
                                   .arg(QDir::toNativeSeparators(fileName), suffix));
        return false;
    }
    // The image is filled white first, because a new QImage's pixels are not initialized.
    QImage image(size, QImage::Format_ARGB32);
    // 96 dpi is 96 / 0.0254 ≈ 3779.5 dots per metre, stored rounded as 3780.
    const int dotsPerMeter = qRound(dotsPerInch / 0.0254);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    image.fill(Qt::white);
    QPainter painter(&image);
    renderer.render(plot, &painter, target);
    painter.end();
    QImageWriter writer(fileName, format);
    if (!writer.write(image)) {
        setError(errorMessage, QStringLiteral("%1: %2").arg(cannotWrite, writer.errorString()));
        return false;
    }
    return true;
}

QString imageFileNameWithEnding(const QString &fileName, const QString &selectedFilter)
{
    // An empty name, or one that already has any ending, is returned unchanged.
    if (fileName.isEmpty() || !QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    // Takes the first "*.ext" in the filter: "SVG drawing (*.svg)" gives ".svg", and no match
    // gives ".png".
    const QRegularExpressionMatch ending = QRegularExpression(QStringLiteral("\\*(\\.\\w+)")).match(selectedFilter);
    return fileName + (ending.hasMatch() ? ending.captured(1) : QStringLiteral(".png"));
}
