// tavro-self-updater: seals an application folder for release and checks a seal.
//
//   tavro-self-updater seal <folder.app> <key.pem> <certificate.pem> [<chain.pem>]
//   tavro-self-updater verify <folder.app> [<roots.pem> <team identifier>]
//
// Without roots, verify checks only that the seal is whole and its signature sound.
#include "self-updater/CodeSeal.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <exception>
#include <optional>

namespace {

QByteArray readFile(const char *path) {
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("cannot read ") + path);
    return file.readAll();
}

int usage() {
    std::fprintf(stderr, "usage: tavro-self-updater seal <folder.app> <key.pem> <certificate.pem> [<chain.pem>]\n"
                         "       tavro-self-updater verify <folder.app> [<roots.pem> <team identifier>]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    try {
        const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
        if (command == QLatin1String("seal") && (argc == 5 || argc == 6)) {
            tavro::CodeSeal::seal(QFile::decodeName(argv[2]), readFile(argv[3]), readFile(argv[4]),
                                  argc == 6 ? readFile(argv[5]) : QByteArray());
            return 0;
        }
        if (command == QLatin1String("verify") && (argc == 3 || argc == 5)) {
            std::optional<tavro::CodeSeal::Requirement> requirement;
            if (argc == 5)
                requirement = tavro::CodeSeal::Requirement{readFile(argv[3]), QString::fromLocal8Bit(argv[4])};
            const QString problem = tavro::CodeSeal::problem(QFile::decodeName(argv[2]), requirement);
            if (!problem.isEmpty()) {
                std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
                return 1;
            }
            return 0;
        }
        return usage();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
