// Live temperature: the number on the status page, the plot of the last readings and
// the recording of readings to a file.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QVBoxLayout>
#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>

namespace {

QPen curvePen()
{
    return QPen(QBrush(Qt::red), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

} // namespace

void MainWindow::setUpTemperaturePlot()
{
    temperaturePlot = new QwtPlot(this);
    auto *layout = new QVBoxLayout;
    layout->addWidget(temperaturePlot);
    ui->plotFrame->setLayout(layout);

    temperaturePlot->setTitle(QStringLiteral("Temperature"));
    temperaturePlot->enableAxis(QwtPlot::yLeft);
    temperaturePlot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("T, K"));
    temperaturePlot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("t"));

    temperatureCurve = new QwtPlotCurve(QStringLiteral("T"));
    temperatureCurve->setPen(curvePen());
    temperatureCurve->setYAxis(QwtPlot::yLeft);
    temperatureCurve->attach(temperaturePlot);

    temperaturePlot->insertLegend(new QwtLegend, QwtPlot::RightLegend, -1.0);
}

void MainWindow::temperatureChanged(double value)
{
    currentTemperature = value;
    ui->temperatureValue->setText(QString::asprintf("%5.3lf K", value));
    pushPoint();
}

void MainWindow::pushPoint()
{
    const double now = plotTimer.elapsed() / 1000.0;
    if (plotTimes.size() >= maxPlotPoints)
        plotTimes.removeFirst();
    if (plotX.size() >= maxPlotPoints)
        plotX.removeFirst();
    if (plotY.size() >= maxPlotPoints)
        plotY.removeFirst();
    plotTimes.append(now);
    plotX.append(now);
    plotY.append(currentTemperature);
    for (int i = 0; i < plotTimes.size(); ++i)
        plotX[i] = plotTimes[i] - now;
    temperatureCurve->setSamples(plotX, plotY);
    temperaturePlot->replot();

    if (recording)
        recordReading();
}

void MainWindow::plotClearButtonClicked()
{
    plotTimes.clear();
    plotX.clear();
    plotY.clear();
    temperatureCurve->setSamples(plotX, plotY);
    temperaturePlot->replot();
}

void MainWindow::recordReading()
{
}

void MainWindow::outputFileSelectButtonClicked()
{
}

void MainWindow::outputFileSaveStartButtonClicked()
{
}

void MainWindow::outputFileSaveStopButtonClicked()
{
}
