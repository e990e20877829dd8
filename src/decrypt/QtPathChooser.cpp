/*
 * Implements PathChooser with QFileDialog's modal static dialogs, parented to parent_. An empty
 * returned string, given when the user cancels, becomes nullopt in chosen.
 */
#include "decrypt/QtPathChooser.h"

#include <QFileDialog>

namespace tavi {

namespace {

std::optional<std::string> chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

}  // namespace

std::optional<std::string> QtPathChooser::chooseFile(const std::string& start) {
    return chosen(QFileDialog::getOpenFileName(parent_, QObject::tr("Choose the Encrypted File"),
                                               QString::fromStdString(start)));
}

std::optional<std::string> QtPathChooser::chooseFolder(const std::string& start, bool mayCreate) {
    QFileDialog::Options options = QFileDialog::ShowDirsOnly;
    // When creation is not allowed, ReadOnly is set, which keeps the dialog from creating folders
    // while the encrypted source is chosen.
    if (!mayCreate) options |= QFileDialog::ReadOnly;
    return chosen(QFileDialog::getExistingDirectory(
        parent_, mayCreate ? QObject::tr("Choose the Destination Folder")
                           : QObject::tr("Choose the Encrypted Folder"),
        QString::fromStdString(start), options));
}

}  // namespace tavi
