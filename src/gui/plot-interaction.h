// Zoom, pan, the value under the cursor, a context menu and image export for one QwtPlot, the same for the
// window's plots and the recording viewer. A plot keeps its automatic view until the user moves it.
#pragma once

#include <QObject>
#include <QPointF>
#include <QSize>
#include <QString>

#include <functional>

class QAction;
class QMenu;
class QwtPlot;
class QwtPlotTextLabel;

// Mouse: left drag zooms into a rubber band, the wheel zooms around the middle, the middle button (or
// Shift + left drag) pans, a double click resets the view, the right button opens the context menu
// ("Pause"/"Resume" where pausing is wanted, "Reset view", "Export image...").
class PlotInteraction : public QObject
{
    Q_OBJECT

public:
    enum class Pausing { NotPausable, Pausable };
    // The text shown beside the cursor for a point in plot coordinates.
    using TrackerFormat = std::function<QString(const QPointF &)>;

    PlotInteraction(QwtPlot *plot, Pausing pausing, TrackerFormat trackerFormat);

    QwtPlot *plot() const { return m_plot; }
    // True from the user's first zoom or pan until the view is reset.
    bool isViewMoved() const { return m_viewMoved; }
    bool isPaused() const { return m_paused; }

    // Moves a view the user placed along an axis, so that it stays on the same data when the data's
    // coordinates move by delta.
    void shiftView(int axisId, double delta);

    QAction *pauseAction() const { return m_pauseAction; }
    QAction *resetViewAction() const { return m_resetViewAction; }
    QAction *exportImageAction() const { return m_exportImageAction; }
    // The context menu as it is shown at the right button.
    QMenu *createContextMenu(QWidget *parent) const;

    // Back to the automatic scales of both axes, resuming a paused plot.
    void resetView();
    // While paused the owner shows no new data; resuming returns to the automatic view.
    void setPaused(bool paused);
    // Asks for a file name and size and writes the picture.
    void exportImage();

signals:
    void pausedChanged(bool paused);
    // Something the user should read in the status bar of the plot's window; 0 keeps it until replaced.
    void statusMessage(const QString &message, int timeoutMs);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void viewMoved();

    QwtPlot *m_plot;
    // Kept apart from the plot: its event filter still sees the canvas's last events while the plot is being
    // destroyed, when the plot's own members may no longer be called.
    QWidget *m_canvas;
    QwtPlotTextLabel *m_pausedLabel = nullptr;
    QAction *m_pauseAction = nullptr;
    QAction *m_resetViewAction = nullptr;
    QAction *m_exportImageAction = nullptr;
    bool m_viewMoved = false;
    bool m_paused = false;
};

// Renders the plot through Qwt's renderer into fileName, sized size in pixels (96 per inch for SVG and
// PDF). The ending picks the format: ".svg", ".pdf", or any raster format Qt writes (".png", ...).
bool exportPlotImage(QwtPlot *plot, const QString &fileName, const QSize &size, QString *errorMessage);

// The file name with the ending of the image format filter appended when it has none.
QString imageFileNameWithEnding(const QString &fileName, const QString &selectedFilter);
