// The custom sensor page: calibration table file, preview, transpose and upload.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QVBoxLayout>
#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_engine.h>

void MainWindow::setUpSensorPlot()
{
    // The plot is put into sensorPlotFrame through a new vertical layout, which the frame then
    // owns.
    sensorPlot = new QwtPlot(this);
    auto *layout = new QVBoxLayout;
    layout->addWidget(sensorPlot);
    ui->sensorPlotFrame->setLayout(layout);

    sensorCurve = new QwtPlotCurve(QStringLiteral("Sensor"));
    sensorCurve->setPen(QPen(QBrush(Qt::red), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    sensorCurve->setYAxis(QwtPlot::yLeft);
    sensorCurve->attach(sensorPlot);

    sensorPlot->setTitle(QStringLiteral("Sensor"));
    sensorPlot->enableAxis(QwtPlot::yLeft);
    sensorPlot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("V"));
    sensorPlot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("T"));
    // The voltage axis is logarithmic to base 10; both axes scale themselves to the curve's data.
    sensorPlot->setAxisScaleEngine(QwtPlot::yLeft, new QwtLogScaleEngine(10));
    sensorPlot->setAxisAutoScale(QwtPlot::yLeft, true);
    sensorPlot->setAxisAutoScale(QwtPlot::xBottom, true);

    // The legend sits to the right of the plot.
    sensorPlot->insertLegend(new QwtLegend, QwtPlot::RightLegend, -1.0);
}

void MainWindow::showSensorTable()
{
}

void MainWindow::loadSensorFile(const QString &)
{
}

void MainWindow::sensorFileChooseButtonClicked()
{
}

void MainWindow::sensorTransposeButtonClicked()
{
}

void MainWindow::sensorUploadButtonClicked()
{
}
