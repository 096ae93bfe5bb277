// The boot loader's management mode: its commands in both dialects (numbered from version 1.4.0.0 on,
// worded before), and the start of the application it holds.
#include "simulated-instrument.h"

bool SimulatedInstrument::handleBootloaderCommand(const QByteArray &command, const QList<QByteArray> &args)
{
    const bool numbered = packVersion(options.bootloaderVersion) >= firstVersionWithCompat;
    if (args.isEmpty()) {
        if (numbered && command == "@02")
            eraseFlash(Transfer::Firmware);
        else if (command == "boot")
            bootApplication();
        else
            return false;
        return true;
    }
    if (numbered && command == "@03")
        return writeFlash(Transfer::Firmware, args);
    if (!numbered && command == "flash") {
        if (args.size() == 1 && args.at(0) == "erase") {
            eraseFlash(Transfer::Firmware);
            return true;
        }
        if (args.at(0) == "write")
            return writeFlash(Transfer::Firmware, args.mid(1));
    }
    return false;
}

void SimulatedInstrument::bootApplication()
{
    if (openTransfer == Transfer::Firmware)
        keepFirmware();
    if (options.stallAfterBoot) {
        options.stallAfterBoot = false;
        freeze();
        return;
    }
    enterMode(Mode::Application);
}
