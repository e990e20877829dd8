#include "widgets/ChildProgram.h"

#include <QProcess>

namespace tavi {

void ChildProgram::start(QObject& owner, const std::string& path,
                         const std::vector<std::string>& arguments,
                         std::function<void(int)> finished) {
    auto* process = new QProcess(&owner);
    QStringList list;
    for (const std::string& argument : arguments) list << QString::fromStdString(argument);
    process->setProgram(QString::fromStdString(path));
    process->setArguments(list);
    process->setStandardInputFile(QProcess::nullDevice());
    // Connected to the owner, not the process: an owner being destroyed drops the connections
    // before it deletes the process, so `finished` never runs after it.
    QObject::connect(process, &QProcess::finished, &owner,
                     [process, finished](int code, QProcess::ExitStatus status) {
                         finished(status == QProcess::NormalExit ? code : -1);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, &owner,
                     [process, finished](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) return;
                         finished(-1);
                         process->deleteLater();
                     });
    process->start();
}

}  // namespace tavi
