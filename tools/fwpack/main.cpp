// thermavik-fwpack: makes Ed25519 signing keys and packs firmware blobs into signed,
// scrambled firmware images (.crp) that the program verifies before an upgrade.
#include "firmware-pack.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <sodium.h>

namespace {

// A limit in UTF-8 bytes, not characters: pack compares the encoded size, so 20 characters that
// take two bytes each come to 40 bytes and are refused.
constexpr int kTextSize = 32;

// Prints the message with the program's prefix on standard error and returns 1, so a caller ends
// with exit status 1 by writing return fail(...).
int fail(const QString &message)
{
    QTextStream(stderr) << "thermavik-fwpack: " << message << '\n';
    return 1;
}

// The form thermavik-cli --version names the key a build trusts in.
void printFingerprint(const QByteArray &publicKey)
{
    QTextStream(stdout) << "key fingerprint " << keyFingerprint(publicKey) << '\n';
}

// main registers these option objects with the parser, and each subcommand looks its values up
// through the same objects. Every option takes a value, and each subcommand reads only some of
// them.
struct Options
{
    QCommandLineOption publicKey{
        QStringLiteral("public"),
        QStringLiteral("keygen: file to write the public key to; fingerprint: the public key file to read."),
        QStringLiteral("FILE")};
    QCommandLineOption secretKey{
        QStringLiteral("secret"),
        QStringLiteral("keygen: file to write the secret key to (readable by its owner only)."),
        QStringLiteral("FILE")};
    QCommandLineOption key{QStringLiteral("key"), QStringLiteral("pack: secret key file the image is signed with."),
                           QStringLiteral("SECRETFILE")};
    QCommandLineOption version{QStringLiteral("version"),
                               QStringLiteral("pack: firmware version text, dot-separated numbers such as 1.5.0 "
                                              "(at most 32 bytes of UTF-8)."),
                               QStringLiteral("TEXT")};
    QCommandLineOption vendor{QStringLiteral("vendor"),
                              QStringLiteral("pack: vendor text (at most 32 bytes of UTF-8)."), QStringLiteral("TEXT")};
    QCommandLineOption model{QStringLiteral("model"), QStringLiteral("pack: model text (at most 32 bytes of UTF-8)."),
                             QStringLiteral("TEXT")};
    QCommandLineOption entry{QStringLiteral("entry"),
                             QStringLiteral("pack: firmware for one hardware revision; COMPAT is r1, r2 or the "
                                            "revision's compatibility identifier as 32 hexadecimal digits (a UUID "
                                            "with dashes is accepted). Repeat for more revisions; the first entry "
                                            "for a revision wins."),
                             QStringLiteral("COMPAT:FIRMWAREFILE")};
    QCommandLineOption output{QStringLiteral("output"), QStringLiteral("pack: the image file to write (.crp)."),
                              QStringLiteral("FILE")};
};

// Checks the options in list order and reports only the first absent one, by its first name, e.g.
// "--secret is required". An empty string means every option is set.
QString missing(const QCommandLineParser &parser, const QList<const QCommandLineOption *> &required)
{
    for (const QCommandLineOption *option : required) {
        if (!parser.isSet(*option))
            return QStringLiteral("--%1 is required").arg(option->names().constFirst());
    }
    return QString();
}

// The secret key is written first, and the public key only after that succeeds. The fingerprint is
// printed only when both files were written.
int keygen(const QCommandLineParser &parser, const Options &options)
{
    const QString absent = missing(parser, {&options.publicKey, &options.secretKey});
    if (!absent.isEmpty())
        return fail(absent);

    QByteArray publicKey;
    QByteArray secretKey;
    if (!generateSigningKeyPair(&publicKey, &secretKey))
        return fail(QStringLiteral("cannot generate a key pair"));
    // The third argument is true only for the secret key file, which the option's help describes
    // as readable by its owner only.
    Status written = writeHexKeyFile(parser.value(options.secretKey), secretKey, true);
    if (written)
        written = writeHexKeyFile(parser.value(options.publicKey), publicKey, false);
    if (!written)
        return fail(written.text());
    printFingerprint(publicKey);
    return 0;
}

// Reads only the public key file. The expected byte count passed on is libsodium's public key
// size, crypto_sign_PUBLICKEYBYTES.
int fingerprint(const QCommandLineParser &parser, const Options &options)
{
    const QString absent = missing(parser, {&options.publicKey});
    if (!absent.isEmpty())
        return fail(absent);
    const StatusOr<QByteArray> publicKey = readHexKeyFile(parser.value(options.publicKey), crypto_sign_PUBLICKEYBYTES);
    if (!publicKey)
        return fail(publicKey.text());
    printFingerprint(publicKey.value());
    return 0;
}

// Every check comes before the image is packed: required options, text lengths, the secret key,
// then each entry. A failure at any step returns before the output file is opened.
int pack(const QCommandLineParser &parser, const Options &options)
{
    const QString absent = missing(
        parser, {&options.key, &options.version, &options.vendor, &options.model, &options.entry, &options.output});
    if (!absent.isEmpty())
        return fail(absent);

    // The byte count of the UTF-8 encoding is what is compared with kTextSize, so non-ASCII text
    // reaches the limit in fewer characters.
    for (const QCommandLineOption *text : {&options.version, &options.vendor, &options.model}) {
        if (parser.value(*text).toUtf8().size() > kTextSize)
            return fail(QStringLiteral("--%1 is longer than %2 bytes").arg(text->names().constFirst()).arg(kTextSize));
    }

    const StatusOr<QByteArray> key = readHexKeyFile(parser.value(options.key), crypto_sign_SECRETKEYBYTES);
    if (!key)
        return fail(key.text());
    const QByteArray &secretKey = key.value();

    QList<FirmwareEntry> entries;
    // Entries keep their command-line order, and duplicates are appended as given; this loop does
    // not pick among revisions.
    for (const QString &value : parser.values(options.entry)) {
        // The split is at the first colon, so the firmware path may itself hold colons:
        // "r1:C:/fw/a.bin" gives the identifier "r1" and the file "C:/fw/a.bin".
        const int colon = value.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return fail(QStringLiteral("--entry %1: expected COMPAT:FIRMWAREFILE").arg(value));
        const QByteArray compat = parseCompatibilityId(value.left(colon));
        // An empty result from parseCompatibilityId is how an unrecognised identifier is detected
        // here.
        if (compat.isEmpty()) {
            return fail(QStringLiteral("--entry %1: the compatibility identifier must be r1, r2 or 32 hexadecimal "
                                       "digits")
                            .arg(value));
        }
        QFile firmware(value.mid(colon + 1));
        if (!firmware.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1: %2").arg(firmware.fileName(), firmware.errorString()));
        // The whole firmware file is read into memory and kept with its identifier until the image
        // is packed.
        entries.append({compat, firmware.readAll()});
    }

    const QByteArray image = packFirmwareImage(parser.value(options.version), parser.value(options.vendor),
                                               parser.value(options.model), entries, secretKey);
    // QSaveFile replaces the named file only on commit(), so a failed open, a short write or a
    // failed commit leaves any earlier image in place.
    QSaveFile output(parser.value(options.output));
    if (!output.open(QIODevice::WriteOnly) || output.write(image) != image.size() || !output.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(output.fileName(), output.errorString()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("thermavik-fwpack"));

    // sodium_init returns 1 when libsodium is already initialised and -1 on failure, so only a
    // negative value stops the program. It must run before any key is generated or any image is
    // signed.
    if (sodium_init() < 0)
        return fail(QStringLiteral("cannot initialise libsodium"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Makes firmware signing keys and signed firmware images.\n\n"
                       "  thermavik-fwpack keygen --public FILE --secret FILE\n"
                       "      Writes a new Ed25519 key pair as hexadecimal digits and prints its fingerprint.\n"
                       "  thermavik-fwpack fingerprint --public FILE\n"
                       "      Prints the fingerprint of a public key file: its first 16 hexadecimal digits, as\n"
                       "      thermavik-cli --version prints them for the key a build trusts.\n"
                       "  thermavik-fwpack pack --key SECRETFILE --version TEXT --vendor TEXT --model TEXT\n"
                       "                        --entry COMPAT:FIRMWAREFILE [--entry ...] --output FILE.crp\n"
                       "      Packs one firmware file per hardware revision into a scrambled image signed with\n"
                       "      the secret key. The program accepts only images signed with the key it trusts."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("keygen, fingerprint or pack."));
    const Options options;
    parser.addOptions({options.publicKey, options.secretKey, options.key, options.version, options.vendor,
                       options.model, options.entry, options.output});

    // parse() is used rather than process(), so an unknown option ends through fail with exit
    // status 1.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    // showHelp prints the help and ends the process with status 0.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);

    const QStringList positional = parser.positionalArguments();
    // Exactly one command word is accepted; none, or two such as "keygen pack", fails.
    if (positional.size() != 1)
        return fail(QStringLiteral("expected one command, keygen, fingerprint or pack (see --help)"));
    if (positional.constFirst() == QLatin1String("keygen"))
        return keygen(parser, options);
    if (positional.constFirst() == QLatin1String("fingerprint"))
        return fingerprint(parser, options);
    if (positional.constFirst() == QLatin1String("pack"))
        return pack(parser, options);
    return fail(QStringLiteral("unknown command %1 (see --help)").arg(positional.constFirst()));
}
